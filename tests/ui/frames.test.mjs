import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { createFrameTask } from "../../ui/js/frames.js";

// Frames that come only when the test says so.
function fakeFrames() {
  const waiting = new Map();
  let next = 1;
  return {
    request: (f) => {
      waiting.set(next, f);
      return next++;
    },
    cancel: (handle) => waiting.delete(handle),
    get asked() {
      return waiting.size;
    },
    tick() {
      const due = [...waiting.values()];
      waiting.clear();
      for (const f of due) f();
    },
  };
}

describe("createFrameTask", () => {
  test("a burst of requests runs the work once, in the next frame", () => {
    const frames = fakeFrames();
    let runs = 0;
    const task = createFrameTask(() => runs++, frames);
    for (let i = 0; i < 1000; i++) task.request();
    assert.equal(runs, 0, "nothing before the frame");
    assert.equal(frames.asked, 1);
    frames.tick();
    assert.equal(runs, 1);
    assert.equal(task.pending, false);
    task.request();
    frames.tick();
    assert.equal(runs, 2, "a request after the frame asks for another");
  });

  test("cancel drops the frame asked for; the work may ask again while it runs", () => {
    const frames = fakeFrames();
    let runs = 0;
    const task = createFrameTask(() => {
      runs++;
      if (runs === 1) task.request();
    }, frames);
    task.request();
    task.cancel();
    frames.tick();
    assert.equal(runs, 0);
    task.request();
    frames.tick();
    assert.equal(runs, 1);
    assert.equal(task.pending, true, "asked again from inside the work");
    frames.tick();
    assert.equal(runs, 2);
  });
});

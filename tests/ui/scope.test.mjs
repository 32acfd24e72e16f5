// PageScope: what a page registers is released when the router leaves it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createScope } from "../../ui/js/scope.js";

const tick = () => new Promise((resolve) => setImmediate(resolve));

test("dispose runs every disposer once, clears timers and closes nested scopes", async () => {
  const scope = createScope();
  const ran = [];
  scope.on(() => ran.push("direct"));
  scope.on(Promise.resolve(() => ran.push("subscription")));
  let ticks = 0;
  scope.every(1, () => ticks++);
  const child = scope.child();
  child.on(() => ran.push("child"));
  await tick();
  scope.dispose();
  scope.dispose();
  assert.deepEqual(ran.sort(), ["child", "direct", "subscription"]);
  assert.equal(scope.alive, false);
  assert.equal(child.alive, false);
  const after = ticks;
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(ticks, after, "the timer is cleared");
});

test("a subscription that settles after the page was left is undone at once", async () => {
  const scope = createScope();
  let resolve;
  const subscription = new Promise((r) => (resolve = r));
  let undone = false;
  scope.on(subscription);
  scope.dispose();
  resolve(() => (undone = true));
  await tick();
  assert.equal(undone, true);
});

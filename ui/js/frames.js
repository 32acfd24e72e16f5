// Work wanted at most once per animation frame: asking again before the frame comes changes
// nothing, and the work runs once, in that frame. No DOM of its own: the frame functions are
// the page's unless handed in.

export function createFrameTask(
  run,
  { request = (f) => requestAnimationFrame(f), cancel = (handle) => cancelAnimationFrame(handle) } = {},
) {
  let handle = null;
  const fire = () => {
    handle = null;
    run();
  };
  return {
    request() {
      if (handle === null) handle = request(fire);
    },
    // Drops the frame asked for, if any: the work has been done some other way, or is not wanted.
    cancel() {
      if (handle === null) return;
      cancel(handle);
      handle = null;
    },
    get pending() {
      return handle !== null;
    },
  };
}

// PageScope: the lifetime of one rendered page. Disposers, timers and nested scopes are
// released together when the router leaves the page. No DOM.

export function createScope() {
  let disposers = [];
  const scope = {
    alive: true,
    // `disposer` may be a function or a promise of one (an event subscription).
    on(disposer) {
      Promise.resolve(disposer).then((dispose) => {
        if (typeof dispose !== "function") return;
        if (scope.alive) disposers.push(dispose);
        else dispose();
      });
    },
    every(ms, fn) {
      const timer = setInterval(fn, ms);
      disposers.push(() => clearInterval(timer));
      return timer;
    },
    child() {
      const nested = createScope();
      disposers.push(() => nested.dispose());
      return nested;
    },
    dispose() {
      scope.alive = false;
      const list = disposers;
      disposers = [];
      for (const dispose of list) {
        try {
          dispose();
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  return scope;
}

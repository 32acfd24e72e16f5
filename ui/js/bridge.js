// The one way from the page to the core: `invoke(name, args)` sends one command and settles
// with its result or rejects with the core's own text; `on(event, handler)` subscribes to
// an event and resolves to its unsubscribe function. The window hands each event in as data
// (its name and its payload as JSON text) to one fixed entry point, `hudloDeliver`.
// No DOM. Screens reach the core only through this module (through api.js).

export const NO_CORE = "Tarvel Hudlo запущен без ядра";

export function createBridge(host = globalThis) {
  const listeners = new Map();
  let connection = null;

  const handler = () => host.webkit?.messageHandlers?.hudlo;

  async function post(message) {
    try {
      return await handler().postMessage(message);
    } catch (error) {
      throw new Error(typeof error === "string" ? error : error?.message ?? String(error));
    }
  }

  function deliver(name, payloadText) {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return;
    }
    for (const listener of [...set]) {
      try {
        listener(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Connects once; every later use shares the first result (or its failure).
  function connect() {
    if (!connection) {
      connection = (async () => {
        if (!handler()) throw new Error(NO_CORE);
        host.hudloDeliver = deliver;
        return post({ kind: "service", name: "connect", args: {} });
      })();
    }
    return connection;
  }

  async function invoke(name, args = {}) {
    await connect();
    return post({ kind: "command", name, args });
  }

  async function service(name, args = {}) {
    await connect();
    return post({ kind: "service", name, args });
  }

  async function on(event, listener) {
    await connect();
    if (!listeners.has(event)) listeners.set(event, new Set());
    const set = listeners.get(event);
    const entry = (payload) => listener(payload);
    set.add(entry);
    return () => set.delete(entry);
  }

  return { connect, invoke, service, on };
}

const shared = createBridge();
export const connect = shared.connect;
export const invoke = shared.invoke;
export const service = shared.service;
export const on = shared.on;

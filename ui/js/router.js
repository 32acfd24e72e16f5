// The hash router: each hash change disposes the current page's scope, opens a new one and
// renders the screen of the hash into `main`.
import { escapeHtml, errorText } from "./format.js";
import { parseHash } from "./routes.js";
import { createScope } from "./scope.js";
import { state } from "./state.js";

let current = null;
let currentRoute = parseHash("");

export function route() {
  return currentRoute;
}

export function errorPage(main, error) {
  main.innerHTML = `<div class="page"><p class="error">${escapeHtml(errorText(error))}</p></div>`;
}

export async function routeTo(hash, { screens, main, reloadShell }) {
  current?.dispose();
  const scope = createScope();
  current = scope;
  currentRoute = parseHash(hash);
  main.scrollTop = 0;
  state.crumbTitle = null;
  const reads = reloadShell();
  const screen = screens[currentRoute.screen] ?? screens.home;
  try {
    await screen(main, currentRoute, scope, reads);
  } catch (error) {
    if (scope.alive) errorPage(main, error);
  }
}

// The shell around every screen: the drawer, the breadcrumb and the header's live link,
// rendered anew from the shared state; the drawer's opening, closing and search; the 1 s clock
// while recording.
import { api, files } from "./api.js";
import { crumbsHtml, drawerHtml, headerRightHtml, matchesFilter } from "./drawer.js";
import { clock } from "./live.js";
import { crumbLabel } from "./routes.js";
import { route } from "./router.js";
import { recordedMs, state } from "./state.js";

const search = { open: false, query: "" };
let jobs = null;
// The meetings whose running job the drawer was last drawn with: it shows that a job runs, not
// how far it got, so a job's progress events redraw it only until it shows the job.
let drawnJobs = new Set();
let addAudio = async () => {};

const drawer = () => document.querySelector("details.drawer");
const reducedMotion = () => globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches;

export function configureShell(options) {
  jobs = options.jobs;
  addAudio = options.addAudio;
}

// Reads the list and the settings and redraws the shell with them; returns the two reads, for
// a screen that needs the same data (settled once, each rejected read left to its user).
export function reloadShell() {
  const reads = { meetings: api.listMeetings(), settings: api.getSettings() };
  Promise.allSettled([reads.meetings, reads.settings]).then(([meetings, settings]) => {
    if (meetings.status === "fulfilled") state.meetings = meetings.value;
    if (settings.status === "fulfilled") state.captureSupported = settings.value?.capture_supported !== false;
    renderShell();
  });
  return reads;
}

export function renderShell() {
  const text = clock(recordedMs());
  drawnJobs = new Set(jobs?.jobs.keys());
  const body = document.getElementById("drawer");
  const focused = document.activeElement?.matches?.("[data-drawer-filter]");
  body.innerHTML = drawerHtml({
    route: route(),
    meetings: state.meetings,
    recording: state.recording,
    captureSupported: state.captureSupported,
    jobs: jobs?.jobs,
    clockText: text,
    search,
  });
  if (focused) {
    const field = body.querySelector("[data-drawer-filter]");
    field?.focus();
    field?.setSelectionRange(field.value.length, field.value.length);
  }
  document.getElementById("crumbs").innerHTML = crumbsHtml(crumbLabel(route(), state.crumbTitle));
  document.getElementById("hdr-right").innerHTML = headerRightHtml(state.recording, text);
}

function applyFilter() {
  for (const row of document.querySelectorAll("[data-drawer-row]")) {
    row.hidden = search.open && !matchesFilter(row.textContent, search.query);
  }
}

export function closeDrawer() {
  const element = drawer();
  if (!element?.open || element.classList.contains("is-closing")) return;
  if (reducedMotion()) {
    element.open = false;
    return;
  }
  element.classList.add("is-closing");
  const body = element.querySelector(".drawer-body");
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    element.classList.remove("is-closing");
    element.open = false;
  };
  body.addEventListener("animationend", finish, { once: true });
  setTimeout(finish, 260);
}

export function installShellHandlers() {
  const element = drawer();
  element.querySelector("summary").addEventListener("click", (event) => {
    if (element.open) {
      event.preventDefault();
      closeDrawer();
    }
  });
  element.addEventListener("click", (event) => {
    if (event.target === element) closeDrawer();  // the backdrop
    if (event.target.closest("[data-drawer-close]")) closeDrawer();
    if (event.target.closest("[data-drawer-search]")) {
      search.open = !search.open;
      search.query = "";
      renderShell();
      if (search.open) document.querySelector("[data-drawer-filter]")?.focus();
    }
    if (event.target.closest("[data-drawer-add]")) {
      closeDrawer();
      files.pickAudio().then((path) => path && addAudio(path));
    }
  });
  element.addEventListener("input", (event) => {
    if (!event.target.matches("[data-drawer-filter]")) return;
    search.query = event.target.value;
    applyFilter();
  });
  // The path as it was when the click began: a button that the click re-rendered away still
  // counts as inside the drawer.
  document.addEventListener("click", (event) => {
    if (element.open && !event.composedPath().includes(element)) closeDrawer();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeDrawer();
  });
  window.addEventListener("hashchange", () => closeDrawer());
  setInterval(() => {
    if (!state.recording) return;
    const text = clock(recordedMs());
    for (const node of document.querySelectorAll("[data-clock]")) node.textContent = text;
  }, 1000);
  jobs?.listen((id, event) => {
    if (event.type === "done") reloadShell();
    else if (event.type === "progress" && !drawer()?.open && !drawnJobs.has(id)) renderShell();
  });
}

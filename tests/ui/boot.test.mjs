import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "../../ui");
const read = (file) => readFileSync(join(ui, file), "utf8");

// The modules the page's boot loads before its first screen: main.js and everything its
// static imports reach. Dynamic import() is left out, as it loads later.
function bootModules() {
  const found = new Set();
  const visit = (file) => {
    if (found.has(file)) return;
    found.add(file);
    const source = read(file);
    for (const [, target] of source.matchAll(/(?:^|\n)\s*(?:import|export)\s+(?:[^"';]*?\sfrom\s+)?["']([^"']+)["']/g)) {
      visit(relative(ui, resolve(ui, dirname(file), target)));
    }
  };
  visit("js/main.js");
  return found;
}

const links = (rel) =>
  [...read("index.html").matchAll(/<link rel="([^"]+)" href="([^"]+)"/g)].filter((m) => m[1] === rel).map((m) => m[2]);

test("index.html preloads every module of the boot and nothing else", () => {
  const boot = bootModules();
  boot.delete("js/main.js"); // its own script tag asks for it
  assert.deepEqual(new Set(links("modulepreload")), boot);
});

test("the boot does not wait for the other screens or the Markdown libraries", () => {
  const boot = bootModules();
  for (const later of ["js/screens/meeting.js", "js/screens/settings.js", "js/screens/new_recording.js", "js/markdown.js"]) {
    assert.ok(!boot.has(later), later);
  }
  assert.ok(boot.has("js/screens/home.js"));
});

test("the preloaded fonts are the style sheet's own", () => {
  const style = read("style.css");
  const preloads = links("preload");
  assert.ok(preloads.length > 0);
  for (const font of preloads) assert.ok(style.includes(`url(${font})`), font);
});

test("index.html holds home's invitation as home draws it, outside what marks home as drawn", async () => {
  const { RECORD_HERO } = await import("../../ui/js/screens/home.js");
  const page = read("index.html");
  assert.ok(page.includes(`<main id="app" class="main"><div class="home-static">${RECORD_HERO}</div></main>`));
  // The window tests wait for `.home .hero h1` as the sign that the boot has drawn home.
  assert.ok(!/class="home[" ]/.test(page));
});

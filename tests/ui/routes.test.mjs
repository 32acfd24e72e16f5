import { test } from "node:test";
import assert from "node:assert/strict";
import { crumbLabel, meetingHref, parseHash } from "../../ui/js/routes.js";

test("the router table", () => {
  const cases = [
    ["", { screen: "home", id: null, tab: null }],
    ["#", { screen: "home", id: null, tab: null }],
    ["#/", { screen: "home", id: null, tab: null }],
    ["#/m/", { screen: "home", id: null, tab: null }],
    ["#/m/20250314-093005", { screen: "meeting", id: "20250314-093005", tab: null }],
    ["#/m/20250314-093005/%D0%97%D0%B0%D0%B4%D0%B0%D1%87%D0%B8", { screen: "meeting", id: "20250314-093005", tab: "Задачи" }],
    ["#m/a%2Fb", { screen: "meeting", id: "a/b", tab: null }],
    ["#/new", { screen: "new", id: null, tab: null }],
    ["#/settings", { screen: "settings", id: null, tab: null }],
    ["#/settings/x", { screen: "home", id: null, tab: null }],
    ["#/elsewhere", { screen: "home", id: null, tab: null }],
    ["#/m/%E0%A4%A", { screen: "meeting", id: "%E0%A4%A", tab: null }],
  ];
  for (const [hash, route] of cases) assert.deepEqual(parseHash(hash), route, hash);
});

test("meeting links encode the id and round-trip", () => {
  assert.equal(meetingHref("a b/c"), "#/m/a%20b%2Fc");
  assert.equal(parseHash(meetingHref("a b/c")).id, "a b/c");
});

test("the breadcrumb's label per screen", () => {
  assert.equal(crumbLabel(parseHash("#/settings"), null), "Настройки");
  assert.equal(crumbLabel(parseHash("#/new"), "x"), "Новая запись");
  assert.equal(crumbLabel(parseHash("#/m/1"), "Встреча"), "Встреча");
  assert.equal(crumbLabel(parseHash("#/m/1"), null), null);
  assert.equal(crumbLabel(parseHash("#/"), "x"), null);
});

import { expect, test } from "vitest";
import { shortcutFor, type KeyPress } from "./shortcuts";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});
const ctrl = (key: string, more: Partial<KeyPress> = {}) => press(key, { ctrlKey: true, ...more });

test.each([
  [ctrl("1"), { kind: "view", view: "buckets" }],
  [ctrl("2"), { kind: "view", view: "browse" }],
  [ctrl("7"), { kind: "view", view: "history" }],
  // A layout where the digit row gives other characters still switches.
  [ctrl("&", { code: "Digit1" }), { kind: "view", view: "buckets" }],
  [ctrl("8"), undefined],
  [ctrl("f"), { kind: "search" }],
  [ctrl("F", { shiftKey: false }), { kind: "search" }],
  [ctrl("="), { kind: "zoom", step: "in" }],
  [ctrl("+", { shiftKey: true }), { kind: "zoom", step: "in" }],
  [ctrl("-"), { kind: "zoom", step: "out" }],
  [ctrl("0", { code: "Digit0" }), { kind: "zoom", step: "reset" }],
  [ctrl("q"), { kind: "quit" }],
  [ctrl("u"), { kind: "checkUpdates" }],
  [ctrl("U", { shiftKey: true }), { kind: "updateBuckets" }],
  [press("F1"), { kind: "guide" }],
  [press("f", { altKey: true, code: "KeyF" }), { kind: "menu", menu: "file" }],
  [press("ƒ", { altKey: true, code: "KeyF" }), { kind: "menu", menu: "file" }],
  [press("s", { altKey: true, code: "KeyS" }), { kind: "menu", menu: "tools" }],
  [press("h", { altKey: true, code: "KeyH" }), { kind: "menu", menu: "help" }],
  [press("t", { altKey: true, code: "KeyT" }), undefined],
  [press("2"), undefined], // typing in a search box
  [press("f"), undefined],
  [ctrl("2", { altKey: true }), undefined],
  [ctrl("2", { metaKey: true }), undefined],
])("%j", (e, want) => {
  expect(shortcutFor(e)).toEqual(want);
});

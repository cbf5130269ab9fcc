import { expect, test } from "vitest";
import { missingKeys, translator } from "./i18n";

test.each([
  // [locale, key, vars, program's English, shown]
  ["zh-TW", "ui.view.browse", undefined, undefined, "瀏覽"],
  ["en-US", "ui.view.browse", undefined, undefined, "Browse"],
  // Missing in one language: English.
  ["zh-CN", "ui.file.openRoot", undefined, undefined, "Open root directory"],
  ["ja-JP", "ui.view.history", undefined, undefined, "History"],
  // Unknown to the interface: the text the program sent.
  ["zh-TW", "progress.download.active", undefined, "Downloading foo", "Downloading foo"],
  ["zh-TW", "ui.browse.page", { page: 2, pages: 5 }, undefined, "第 2 / 5 頁"],
  ["en-US", "ui.browse.page", { page: 2 }, undefined, "Page 2 of {pages}"],
] as const)("%s %s", (locale, key, vars, fallback, want) => {
  expect(translator(locale)(key, vars, fallback)).toBe(want);
});

test("Traditional Chinese covers every text English has", () => {
  expect(missingKeys("zh-TW")).toEqual([]);
});

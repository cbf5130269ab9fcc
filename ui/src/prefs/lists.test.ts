import { beforeEach, describe, expect, test } from "vitest";
import {
  addSearchTerm,
  loadFavorites,
  loadHideDeprecated,
  loadSearchHistory,
  loadTableWidths,
  loadTemplateOverrides,
  saveHideDeprecated,
  saveTableWidths,
  saveTemplateOverrides,
  toggleFavorite,
} from "./lists";

beforeEach(() => localStorage.clear());

describe("search history", () => {
  test("keeps the ten newest, a repeat moving to the front", () => {
    for (let i = 1; i <= 12; i++) addSearchTerm(localStorage, `term${i}`);
    expect(loadSearchHistory(localStorage)).toEqual([12, 11, 10, 9, 8, 7, 6, 5, 4, 3].map((i) => `term${i}`));
    addSearchTerm(localStorage, "  term5 ");
    const h = loadSearchHistory(localStorage);
    expect(h[0]).toBe("term5");
    expect(h.filter((t) => t === "term5")).toHaveLength(1);
    expect(h).toHaveLength(10);
  });

  test("blank terms are not remembered; damaged storage starts afresh", () => {
    addSearchTerm(localStorage, "   ");
    expect(localStorage.getItem("zarnkit-desktop-search-history")).toBeNull();
    localStorage.setItem("zarnkit-desktop-search-history", '{"a":1}');
    expect(addSearchTerm(localStorage, "git")).toEqual(["git"]);
  });
});

test("favourites are a sorted list of names", () => {
  toggleFavorite(localStorage, "zed");
  toggleFavorite(localStorage, "git");
  toggleFavorite(localStorage, "curl");
  expect(JSON.parse(localStorage.getItem("zarnkit-installed-favorites-v1") ?? "")).toEqual(["curl", "git", "zed"]);
  expect(toggleFavorite(localStorage, "git")).toEqual(["curl", "zed"]);
  localStorage.setItem("zarnkit-installed-favorites-v1", '["b", 3, "a", "b"]');
  expect(loadFavorites(localStorage)).toEqual(["a", "b"]);
});

test.each([
  [null, true],
  ["1", true],
  ["0", false],
])("hide deprecated stored as %j reads %s", (stored, hide) => {
  if (stored !== null) localStorage.setItem("zarnkit-browse-hide-deprecated", stored);
  expect(loadHideDeprecated(localStorage)).toBe(hide);
});

test("hide deprecated is written as 1 or 0", () => {
  saveHideDeprecated(localStorage, false);
  expect(localStorage.getItem("zarnkit-browse-hide-deprecated")).toBe("0");
  saveHideDeprecated(localStorage, true);
  expect(localStorage.getItem("zarnkit-browse-hide-deprecated")).toBe("1");
});

test("column widths are kept per table", () => {
  saveTableWidths(localStorage, "installed", { name: 200, size: 80 });
  expect(JSON.parse(localStorage.getItem("zarnkit-table-widths-v1:installed") ?? "")).toEqual({ name: 200, size: 80 });
  expect(loadTableWidths(localStorage, "buckets")).toEqual({});
  localStorage.setItem("zarnkit-table-widths-v1:buckets", '{"name": "wide", "size": -1, "bucket": 90}');
  expect(loadTableWidths(localStorage, "buckets")).toEqual({ bucket: 90 });
});

test("recipe edits round-trip and survive foreign shapes", () => {
  const edits = { dev: { removed: ["vim"], added: [{ name: "neovim", bucket: "main", label: "Neovim" }] } };
  saveTemplateOverrides(localStorage, edits);
  expect(JSON.parse(localStorage.getItem("zarnkit-catalog-template-overrides") ?? "")).toEqual(edits);
  expect(loadTemplateOverrides(localStorage)).toEqual(edits);
  localStorage.setItem("zarnkit-catalog-template-overrides", '{"x": {"removed": "vim", "added": [{"label": 1}]}}');
  expect(loadTemplateOverrides(localStorage)).toEqual({ x: { removed: [], added: [] } });
});

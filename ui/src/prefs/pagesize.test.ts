import { describe, expect, test } from "vitest";
import { autoPageSize, effectivePageSize, loadPageSize, normalizePageSizePref, savePageSize } from "./pagesize";

describe("automatic page size", () => {
  test.each([
    [undefined, 20],
    [Number.NaN, 20],
    [0, 20],
    [490, 10], // (490 - 40) / 45 exactly
    [534, 10], // rounded down
    [535, 11],
    [100, 5], // too short: at least 5
    [-10, 20],
    [10_000, 100], // too tall: at most 100
  ])("a list %s px high holds %i rows", (height, rows) => {
    expect(autoPageSize(height)).toBe(rows);
  });

  test("a custom size ignores the height", () => {
    expect(effectivePageSize({ mode: "custom", size: 30 }, 490)).toBe(30);
    expect(effectivePageSize({ mode: "auto" }, 490)).toBe(10);
  });
});

describe("stored page size", () => {
  test.each([
    [{ mode: "custom", size: 15 }, { mode: "custom", size: 15 }],
    [{ mode: "custom", size: 2 }, { mode: "custom", size: 5 }],
    [{ mode: "custom", size: 500 }, { mode: "custom", size: 100 }],
    [{ mode: "custom", size: 12.6 }, { mode: "custom", size: 13 }],
    [{ mode: "custom", size: "15" }, { mode: "auto" }],
    [{ mode: "custom" }, { mode: "auto" }],
    [{ mode: "fixed", size: 10 }, { mode: "auto" }],
    [null, { mode: "auto" }],
    [[10], { mode: "auto" }],
  ])("%j is read as %j", (stored, want) => {
    expect(normalizePageSizePref(stored)).toEqual(want);
  });

  test("is kept under its key as JSON, and damaged text reads as automatic", () => {
    localStorage.clear();
    expect(loadPageSize(localStorage)).toEqual({ mode: "auto" });
    savePageSize(localStorage, { mode: "custom", size: 200 });
    expect(JSON.parse(localStorage.getItem("zarnkit-desktop-list-page-size") ?? "")).toEqual({ mode: "custom", size: 100 });
    localStorage.setItem("zarnkit-desktop-list-page-size", "{mode:");
    expect(loadPageSize(localStorage)).toEqual({ mode: "auto" });
  });
});

import { expect, test } from "vitest";
import { loadZoom, parseZoom, saveZoom, zoomIn, zoomOut } from "./zoom";

test("steps of 0.1 land exactly on the grid and stop at 0.8 and 1.5", () => {
  const ups: number[] = [];
  let z = 1;
  for (let i = 0; i < 8; i++) ups.push((z = zoomIn(z)));
  expect(ups).toEqual([1.1, 1.2, 1.3, 1.4, 1.5, 1.5, 1.5, 1.5]);
  const downs: number[] = [];
  for (let i = 0; i < 9; i++) downs.push((z = zoomOut(z)));
  expect(downs).toEqual([1.4, 1.3, 1.2, 1.1, 1, 0.9, 0.8, 0.8, 0.8]);
});

test.each([
  [null, 1],
  ["", 1],
  ["abc", 1],
  ["1.3", 1.3],
  ["1.26", 1.3],
  ["3", 1.5],
  ["0.1", 0.8],
  ["Infinity", 1],
])("stored %j reads as %d", (text, want) => {
  expect(parseZoom(text)).toBe(want);
});

test("kept under zarnkit-desktop-zoom", () => {
  localStorage.clear();
  saveZoom(localStorage, 1.2000000000000002);
  expect(localStorage.getItem("zarnkit-desktop-zoom")).toBe("1.2");
  expect(loadZoom(localStorage)).toBe(1.2);
});

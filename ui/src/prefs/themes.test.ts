import { beforeEach, describe, expect, test } from "vitest";
import {
  ShippedThemes,
  chromeOf,
  deleteCustomTheme,
  isLightTheme,
  loadCustomThemes,
  loadTheme,
  relativeLuminance,
  saveCustomTheme,
  type Theme,
} from "./themes";

const dark = ShippedThemes[0] as Theme;
const custom = (n: number, tokens = dark.tokens): Theme => ({ id: `custom:t${n}`, name: `Mine ${n}`, tokens: { ...tokens } });

beforeEach(() => localStorage.clear());

describe("theme choice", () => {
  test.each([
    [null, "dark"],
    ["light", "light"],
    ["solarized", "solarized"],
    ["sepia", "dark"], // removed or never shipped
    ["custom:gone", "dark"],
    ["", "dark"],
  ])("stored %s gives %s", (stored, want) => {
    if (stored !== null) localStorage.setItem("zarnkit-desktop-theme", stored);
    expect(loadTheme(localStorage).id).toBe(want);
  });

  test("a saved custom theme can be chosen", () => {
    saveCustomTheme(localStorage, custom(1));
    localStorage.setItem("zarnkit-desktop-theme", "custom:t1");
    expect(loadTheme(localStorage).name).toBe("Mine 1");
  });

  test("the seven shipped themes, dark's colours being the window's own", () => {
    expect(ShippedThemes.map((t) => t.id)).toEqual(["dark", "light", "midnight", "forest", "dracula", "nord", "solarized"]);
    expect(dark.tokens).toMatchObject({
      "bg-primary": "#1a1a2e",
      "bg-secondary": "#1e2a4a",
      "text-primary": "#f8fafc",
      border: "#3d4f6a",
    });
    for (const t of ShippedThemes) {
      for (const v of Object.values(t.tokens)) expect(v, `${t.id}`).toMatch(/^#[0-9a-f]{6}$/);
    }
  });
});

describe("custom themes", () => {
  test("five are kept and a sixth is refused", () => {
    for (let i = 1; i <= 5; i++) saveCustomTheme(localStorage, custom(i));
    expect(() => saveCustomTheme(localStorage, custom(6))).toThrow(/at most 5/);
    expect(loadCustomThemes(localStorage).map((t) => t.id)).toEqual([1, 2, 3, 4, 5].map((i) => `custom:t${i}`));
    // Editing one of the five is still allowed, and frees no place.
    saveCustomTheme(localStorage, { ...custom(3), name: "Renamed" });
    expect(loadCustomThemes(localStorage)[2]?.name).toBe("Renamed");
    deleteCustomTheme(localStorage, "custom:t1");
    expect(() => saveCustomTheme(localStorage, custom(6))).not.toThrow();
  });

  test.each([
    ["an id without the custom: prefix", { ...custom(1), id: "mine" }],
    ["a bare prefix as id", { ...custom(1), id: "custom:" }],
    ["a colour that is not #rrggbb", custom(1, { ...dark.tokens, accent: "red" })],
    ["a missing token", { ...custom(1), tokens: { "bg-primary": "#000000" } as Theme["tokens"] }],
  ])("refuses %s", (_, theme) => {
    expect(() => saveCustomTheme(localStorage, theme)).toThrow();
    expect(localStorage.getItem("zarnkit-desktop-custom-themes")).toBeNull();
  });

  test("damaged or foreign entries in storage are dropped, not fatal", () => {
    localStorage.setItem("zarnkit-desktop-custom-themes", "[not json");
    expect(loadCustomThemes(localStorage)).toEqual([]);
    localStorage.setItem("zarnkit-desktop-custom-themes", JSON.stringify([{ id: "custom:x" }, custom(2), 7, null]));
    expect(loadCustomThemes(localStorage).map((t) => t.id)).toEqual(["custom:t2"]);
  });
});

describe("light or dark window", () => {
  test.each([
    ["#000000", 0],
    ["#ffffff", 1],
    ["#808080", 0.2159],
    ["#FF0000", 0.2126],
  ])("luminance of %s", (hex, want) => {
    expect(relativeLuminance(hex)).toBeCloseTo(want, 3);
  });

  test("follows the title bar colour around the 0.5 line", () => {
    // #bcbcbc is just above 0.5, #bababa just below.
    expect(isLightTheme(custom(1, { ...dark.tokens, "bg-secondary": "#bcbcbc" }))).toBe(true);
    expect(isLightTheme(custom(1, { ...dark.tokens, "bg-secondary": "#bababa" }))).toBe(false);
    const light = ShippedThemes.filter(isLightTheme).map((t) => t.id);
    expect(light).toEqual(["light"]);
  });

  test("the window chrome takes bg-secondary, text-primary and border", () => {
    expect(chromeOf(dark)).toEqual({
      light: false,
      background: "#1e2a4a",
      caption: "#1e2a4a",
      text: "#f8fafc",
      border: "#3d4f6a",
    });
  });
});

import { describe, expect, test } from "vitest";
import { chooseLocale, loadLocale } from "./locale";

describe("chooseLocale", () => {
  test.each([
    // [stored, system languages, chosen]
    [null, ["zh-HK"], "zh-TW"],
    [null, ["zh-TW"], "zh-TW"],
    [null, ["zh-Hant"], "zh-TW"],
    [null, ["zh-Hant-SG"], "zh-TW"],
    [null, ["zh_HK"], "zh-TW"],
    [null, ["zh-CN"], "zh-CN"],
    [null, ["zh-Hans-HK"], "zh-CN"],
    [null, ["zh"], "zh-CN"],
    [null, ["zh-SG"], "zh-CN"],
    [null, ["ja"], "ja-JP"],
    [null, ["de-AT"], "de-DE"],
    [null, ["fr-CA"], "fr-FR"],
    [null, ["en-GB"], "en-US"],
    // The first language that maps wins; unsupported ones are skipped.
    [null, ["pt-BR", "it", "ko-KR", "de"], "ko-KR"],
    [null, ["pt-BR"], "en-US"],
    [null, [], "en-US"],
    [null, ["", "   "], "en-US"],
    // A stored choice wins over the system, unless it is no longer offered.
    ["vi-VN", ["zh-HK"], "vi-VN"],
    ["xx-YY", ["zh-HK"], "zh-TW"],
    ["zh", ["de"], "de-DE"],
  ])("stored %s, system %j gives %s", (stored, system, want) => {
    expect(chooseLocale(stored, system)).toBe(want);
  });

  test("reads the stored choice under zarn.locale", () => {
    localStorage.clear();
    expect(loadLocale(localStorage, ["zh-HK"])).toBe("zh-TW");
    localStorage.setItem("zarn.locale", "es-ES");
    expect(loadLocale(localStorage, ["zh-HK"])).toBe("es-ES");
  });
});

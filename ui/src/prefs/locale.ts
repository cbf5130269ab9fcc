import { Keys, type KeyValue } from "./keys";

export const Locales = [
  { code: "en-US", name: "English" },
  { code: "zh-CN", name: "简体中文" },
  { code: "zh-TW", name: "繁體中文" },
  { code: "ja-JP", name: "日本語" },
  { code: "ko-KR", name: "한국어" },
  { code: "de-DE", name: "Deutsch" },
  { code: "es-ES", name: "Español" },
  { code: "fr-FR", name: "Français" },
  { code: "vi-VN", name: "Tiếng Việt" },
] as const;

export type LocaleCode = (typeof Locales)[number]["code"];
export const DefaultLocale: LocaleCode = "en-US";

const supported = new Set<string>(Locales.map((l) => l.code));

export function isLocale(code: unknown): code is LocaleCode {
  return typeof code === "string" && supported.has(code);
}

// Chinese goes by script first (Hant or Hans, whatever the region), then
// by region: Hong Kong and Taiwan read Traditional characters.
function chineseLocale(parts: string[]): LocaleCode {
  if (parts.includes("hant")) return "zh-TW";
  if (parts.includes("hans")) return "zh-CN";
  if (parts.includes("tw") || parts.includes("hk")) return "zh-TW";
  return "zh-CN";
}

// The supported locale a system language maps to, if any.
export function mapLanguage(tag: string): LocaleCode | undefined {
  const parts = tag.trim().replace(/_/g, "-").toLowerCase().split("-").filter(Boolean);
  if (parts.length === 0) return undefined;
  if (parts[0] === "zh") return chineseLocale(parts.slice(1));
  return Locales.find((l) => l.code.slice(0, 2).toLowerCase() === parts[0])?.code;
}

// The stored choice when it is still offered, else the first system
// language that maps to a supported locale, else English.
export function chooseLocale(stored: string | null, systemLanguages: readonly string[]): LocaleCode {
  if (isLocale(stored)) return stored;
  for (const tag of systemLanguages) {
    const code = mapLanguage(tag);
    if (code) return code;
  }
  return DefaultLocale;
}

export function loadLocale(store: KeyValue, systemLanguages: readonly string[]): LocaleCode {
  return chooseLocale(store.getItem(Keys.locale), systemLanguages);
}

export function saveLocale(store: KeyValue, code: LocaleCode): void {
  store.setItem(Keys.locale, code);
}

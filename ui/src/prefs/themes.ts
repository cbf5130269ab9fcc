import { Keys, readJSON, writeJSON, type KeyValue } from "./keys";

export const TokenNames = [
  "bg-primary",
  "bg-secondary",
  "bg-tertiary",
  "bg-card",
  "text-primary",
  "text-secondary",
  "text-tertiary",
  "accent",
  "accent-hover",
  "success",
  "warning",
  "danger",
  "border",
  "border-light",
] as const;
export type TokenName = (typeof TokenNames)[number];
export type Tokens = Record<TokenName, string>;

export interface Theme {
  id: string;
  name: string;
  tier?: string;
  tokens: Tokens;
}

function tokens(list: string): Tokens {
  const values = list.trim().split(/\s+/);
  return Object.fromEntries(TokenNames.map((n, i) => [n, values[i]])) as Tokens;
}

// Token order: bg-primary bg-secondary bg-tertiary bg-card text-primary
// text-secondary text-tertiary accent accent-hover success warning danger
// border border-light. Dark's background, title bar, text and border are
// the window's own colours before the page loads.
export const ShippedThemes: readonly Theme[] = [
  { id: "dark", name: "Dark", tokens: tokens("#1a1a2e #1e2a4a #25345a #222b45 #f8fafc #cbd5e1 #94a3b8 #6366f1 #818cf8 #22c55e #f59e0b #ef4444 #3d4f6a #4b5f80") },
  { id: "light", name: "Light", tokens: tokens("#f8fafc #ffffff #eef2f7 #ffffff #0f172a #334155 #64748b #4f46e5 #6366f1 #16a34a #d97706 #dc2626 #cbd5e1 #e2e8f0") },
  { id: "midnight", name: "Midnight blue", tokens: tokens("#0b1020 #111936 #18224a #141d3d #e6ecff #b4c0e6 #7c89b3 #3b82f6 #60a5fa #10b981 #fbbf24 #f87171 #26345f #33447a") },
  { id: "forest", name: "Forest green", tokens: tokens("#0f1a14 #16261d #1e3328 #1a2d22 #ecfdf3 #bcd9c6 #86a894 #22c55e #4ade80 #34d399 #facc15 #f87171 #2c4a39 #3a5d49") },
  { id: "dracula", name: "Dracula", tokens: tokens("#282a36 #21222c #343746 #2f3140 #f8f8f2 #d6d6e0 #a0a4c0 #bd93f9 #caa9fa #50fa7b #f1fa8c #ff5555 #44475a #565a73") },
  { id: "nord", name: "Nord", tokens: tokens("#2e3440 #3b4252 #434c5e #3b4252 #eceff4 #d8dee9 #a3acbd #88c0d0 #8fbcbb #a3be8c #ebcb8b #bf616a #4c566a #5e6779") },
  { id: "solarized", name: "Solarized", tokens: tokens("#002b36 #073642 #0a4150 #073642 #fdf6e3 #eee8d5 #93a1a1 #268bd2 #2aa198 #859900 #b58900 #dc322f #586e75 #657b83") },
];

export const DefaultThemeId = "dark";
export const MaxCustomThemes = 5;
export const CustomPrefix = "custom:";

const hexColour = /^#[0-9a-fA-F]{6}$/;

// A custom theme as stored, or undefined when it is not one (hand-edited
// or from an older release): every token must be a #rrggbb colour.
export function validCustomTheme(value: unknown): Theme | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as { id?: unknown; name?: unknown; tier?: unknown; tokens?: unknown };
  if (typeof v.id !== "string" || !v.id.startsWith(CustomPrefix) || v.id.length === CustomPrefix.length) return undefined;
  if (typeof v.name !== "string" || typeof v.tokens !== "object" || v.tokens === null) return undefined;
  const t = v.tokens as Record<string, unknown>;
  for (const n of TokenNames) {
    if (typeof t[n] !== "string" || !hexColour.test(t[n] as string)) return undefined;
  }
  const out: Theme = { id: v.id, name: v.name, tokens: Object.fromEntries(TokenNames.map((n) => [n, t[n]])) as Tokens };
  if (typeof v.tier === "string") out.tier = v.tier;
  return out;
}

export function loadCustomThemes(store: KeyValue): Theme[] {
  const v = readJSON(store, Keys.customThemes);
  if (!Array.isArray(v)) return [];
  return v.map(validCustomTheme).filter((t): t is Theme => t !== undefined).slice(0, MaxCustomThemes);
}

export class ThemeError extends Error {}

// Saves a new custom theme or replaces one with the same id; a sixth
// theme is refused.
export function saveCustomTheme(store: KeyValue, theme: Theme): Theme[] {
  const t = validCustomTheme(theme);
  if (!t) throw new ThemeError("a custom theme needs an id starting with \"custom:\", a name and every colour as #rrggbb");
  const list = loadCustomThemes(store);
  const at = list.findIndex((x) => x.id === t.id);
  if (at >= 0) list[at] = t;
  else if (list.length >= MaxCustomThemes) throw new ThemeError(`at most ${MaxCustomThemes} custom themes can be saved`);
  else list.push(t);
  writeJSON(store, Keys.customThemes, list);
  return list;
}

export function deleteCustomTheme(store: KeyValue, id: string): Theme[] {
  const list = loadCustomThemes(store).filter((t) => t.id !== id);
  writeJSON(store, Keys.customThemes, list);
  return list;
}

// The theme a stored id names; an id that no longer exists gives dark.
export function resolveTheme(id: string | null, custom: readonly Theme[]): Theme {
  const all = [...ShippedThemes, ...custom];
  return all.find((t) => t.id === id) ?? (ShippedThemes[0] as Theme);
}

export function loadTheme(store: KeyValue): Theme {
  return resolveTheme(store.getItem(Keys.theme), loadCustomThemes(store));
}

export function saveThemeId(store: KeyValue, id: string): void {
  store.setItem(Keys.theme, id);
}

// Relative luminance of an sRGB colour (WCAG).
export function relativeLuminance(hex: string): number {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex.trim());
  if (!m) return 0;
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => {
    const c = parseInt(h as string, 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The window's system theme follows the title bar's colour.
export function isLightTheme(theme: Theme): boolean {
  return relativeLuminance(theme.tokens["bg-secondary"]) > 0.5;
}

// What applying a theme asks of the window: its system theme, background
// and title-bar colours.
export function chromeOf(theme: Theme): { light: boolean; background: string; caption: string; text: string; border: string } {
  return {
    light: isLightTheme(theme),
    background: theme.tokens["bg-secondary"],
    caption: theme.tokens["bg-secondary"],
    text: theme.tokens["text-primary"],
    border: theme.tokens.border,
  };
}

// Local-storage keys of the interface's preferences. They outlive
// releases, so they never change.
export const Keys = {
  locale: "zarn.locale",
  theme: "zarnkit-desktop-theme",
  customThemes: "zarnkit-desktop-custom-themes",
  zoom: "zarnkit-desktop-zoom",
  listPageSize: "zarnkit-desktop-list-page-size",
  hideDeprecated: "zarnkit-browse-hide-deprecated",
  searchHistory: "zarnkit-desktop-search-history",
  favorites: "zarnkit-installed-favorites-v1",
  tableWidthsPrefix: "zarnkit-table-widths-v1:",
  templateOverrides: "zarnkit-catalog-template-overrides",
} as const;

// The part of Storage the preferences use; tests pass a Map-backed one.
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Parsed JSON, or undefined when absent or damaged: a hand-edited or
// half-written value must never keep the interface from starting.
export function readJSON(store: KeyValue, key: string): unknown {
  const text = store.getItem(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJSON(store: KeyValue, key: string, value: unknown): void {
  store.setItem(key, JSON.stringify(value));
}

export function clamp(n: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, n));
}

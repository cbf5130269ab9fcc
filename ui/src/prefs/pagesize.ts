import { Keys, clamp, readJSON, writeJSON, type KeyValue } from "./keys";

export type PageSizePref = { mode: "auto" } | { mode: "custom"; size: number };

export const MinPageSize = 5;
export const MaxPageSize = 100;
export const UnknownHeightPageSize = 20;
export const RowHeight = 45;
export const ListChrome = 40;
export const PageSizeChoices = [10, 15, 20, 30, 50] as const;

// Rows that fit a list of the given height; a list not laid out yet (no
// height, or none reported) gets the default.
export function autoPageSize(height: number | undefined): number {
  if (height === undefined || !Number.isFinite(height) || height <= 0) return UnknownHeightPageSize;
  return clamp(Math.floor((height - ListChrome) / RowHeight), MinPageSize, MaxPageSize);
}

export function effectivePageSize(pref: PageSizePref, height: number | undefined): number {
  return pref.mode === "custom" ? pref.size : autoPageSize(height);
}

export function normalizePageSizePref(value: unknown): PageSizePref {
  if (typeof value === "object" && value !== null) {
    const v = value as { mode?: unknown; size?: unknown };
    if (v.mode === "custom" && typeof v.size === "number" && Number.isFinite(v.size)) {
      return { mode: "custom", size: clamp(Math.round(v.size), MinPageSize, MaxPageSize) };
    }
  }
  return { mode: "auto" };
}

export function loadPageSize(store: KeyValue): PageSizePref {
  return normalizePageSizePref(readJSON(store, Keys.listPageSize));
}

export function savePageSize(store: KeyValue, pref: PageSizePref): PageSizePref {
  const p = normalizePageSizePref(pref);
  writeJSON(store, Keys.listPageSize, p);
  return p;
}

// Small stored lists and flags: recent searches, favourites, hiding
// deprecated packages, column widths and recipe edits.
import { Keys, readJSON, writeJSON, type KeyValue } from "./keys";

export const MaxSearchHistory = 10;

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

export function loadSearchHistory(store: KeyValue): string[] {
  return stringList(readJSON(store, Keys.searchHistory)).slice(0, MaxSearchHistory);
}

// The newest term first; a repeated term moves to the front.
export function addSearchTerm(store: KeyValue, term: string): string[] {
  const t = term.trim();
  const list = loadSearchHistory(store);
  if (t === "") return list;
  const next = [t, ...list.filter((x) => x !== t)].slice(0, MaxSearchHistory);
  writeJSON(store, Keys.searchHistory, next);
  return next;
}

export function clearSearchHistory(store: KeyValue): void {
  writeJSON(store, Keys.searchHistory, []);
}

export function loadFavorites(store: KeyValue): string[] {
  return [...new Set(stringList(readJSON(store, Keys.favorites)))].sort();
}

export function toggleFavorite(store: KeyValue, name: string): string[] {
  const set = new Set(loadFavorites(store));
  if (set.has(name)) set.delete(name);
  else set.add(name);
  const next = [...set].sort();
  writeJSON(store, Keys.favorites, next);
  return next;
}

// Deprecated packages are hidden unless the user chose to show them.
export function loadHideDeprecated(store: KeyValue): boolean {
  const v = store.getItem(Keys.hideDeprecated);
  return v === null || v === "1";
}

export function saveHideDeprecated(store: KeyValue, hide: boolean): void {
  store.setItem(Keys.hideDeprecated, hide ? "1" : "0");
}

export function loadTableWidths(store: KeyValue, table: string): Record<string, number> {
  const v = readJSON(store, Keys.tableWidthsPrefix + table);
  if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
  return Object.fromEntries(
    Object.entries(v).filter((e): e is [string, number] => typeof e[1] === "number" && e[1] > 0),
  );
}

export function saveTableWidths(store: KeyValue, table: string, widths: Record<string, number>): void {
  writeJSON(store, Keys.tableWidthsPrefix + table, widths);
}

export interface TemplatePackage {
  name: string;
  bucket: string;
  label: string;
}
export interface TemplateOverride {
  removed: string[];
  added: TemplatePackage[];
}

export function loadTemplateOverrides(store: KeyValue): Record<string, TemplateOverride> {
  const v = readJSON(store, Keys.templateOverrides);
  if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
  const out: Record<string, TemplateOverride> = {};
  for (const [id, o] of Object.entries(v as Record<string, { removed?: unknown; added?: unknown }>)) {
    const added = Array.isArray(o?.added)
      ? o.added.filter((p): p is TemplatePackage => typeof p?.name === "string" && typeof p?.bucket === "string")
      : [];
    out[id] = { removed: stringList(o?.removed), added };
  }
  return out;
}

export function saveTemplateOverrides(store: KeyValue, overrides: Record<string, TemplateOverride>): void {
  writeJSON(store, Keys.templateOverrides, overrides);
}

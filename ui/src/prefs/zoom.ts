import { Keys, clamp, type KeyValue } from "./keys";

export const MinZoom = 0.8;
export const MaxZoom = 1.5;
export const ZoomStep = 0.1;
export const DefaultZoom = 1;

// Zoom factors are kept on the 0.1 grid so repeated steps never drift
// (0.1 is not exact in binary).
function onGrid(z: number): number {
  return Math.round(clamp(z, MinZoom, MaxZoom) * 10) / 10;
}

export function parseZoom(text: string | null): number {
  if (text === null || text.trim() === "") return DefaultZoom;
  const z = Number(text);
  return Number.isFinite(z) ? onGrid(z) : DefaultZoom;
}

export function zoomIn(z: number): number {
  return onGrid(z + ZoomStep);
}

export function zoomOut(z: number): number {
  return onGrid(z - ZoomStep);
}

export function loadZoom(store: KeyValue): number {
  return parseZoom(store.getItem(Keys.zoom));
}

export function saveZoom(store: KeyValue, z: number): void {
  store.setItem(Keys.zoom, String(onGrid(z)));
}

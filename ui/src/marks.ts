// Start-up marks of the page (script run, first render, first data on
// screen), kept as performance marks so a browser's tools and the
// benchmarks see them, and handed to the window with its first-data call
// as wall-clock times.
export type StartMark = "script" | "render" | "data";

export function mark(name: StartMark): void {
  if (typeof performance === "undefined" || !performance.mark) return;
  if (performance.getEntriesByName(`zarn:${name}`, "mark").length === 0) performance.mark(`zarn:${name}`);
}

export function marks(): Record<string, number> {
  const out: Record<string, number> = {};
  if (typeof performance === "undefined" || !performance.getEntriesByType) return out;
  for (const e of performance.getEntriesByType("mark")) {
    if (e.name.startsWith("zarn:")) out[e.name.slice(5)] = performance.timeOrigin + e.startTime;
  }
  // Navigation start, for the time before the script ran.
  out.navigation = performance.timeOrigin;
  return out;
}

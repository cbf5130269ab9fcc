// Sizes as the program writes them: "%d B" below 1 KiB, else one decimal
// and a binary unit.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.trunc(bytes || 0))} B`;
  const units = "KMGTPE";
  let v = bytes;
  let i = -1;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}iB`;
}

// Only web addresses become links; anything else (javascript:, file:,
// data:) from a manifest stays plain text.
export function safeWebURL(text: string | undefined): string | undefined {
  if (!text) return undefined;
  try {
    const u = new URL(text.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : undefined;
  } catch {
    return undefined;
  }
}

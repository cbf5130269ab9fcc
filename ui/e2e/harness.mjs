// The real program serving the interface on a temporary HOME with local
// buckets, and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const program = process.env.ZARNKIT_DESKTOP_BIN;
export const browserPath = process.env.ZARN_CHROMIUM || "/usr/bin/chromium";

export function manifest(version, description, extra = {}) {
  return JSON.stringify({
    version,
    description,
    homepage: "https://example.invalid/",
    url: `https://example.invalid/${version}.zip`,
    hash: "a".repeat(64),
    ...extra,
  });
}

// buckets: { bucketName: { "file.json": text, "deprecated/x.json": text } }
export function makeHome(buckets) {
  const home = mkdtempSync(join(tmpdir(), "zarn-e2e-"));
  for (const [bucket, files] of Object.entries(buckets)) {
    for (const [rel, text] of Object.entries(files)) {
      const path = join(home, ".zarn", "buckets", bucket, rel);
      mkdirSync(join(path, ".."), { recursive: true });
      writeFileSync(path, text);
    }
  }
  return home;
}

// Starts `zarnkit-desktop --serve` and resolves with its address once the
// first line (address with token) is out.
export async function serve(home) {
  if (!program) throw new Error("ZARNKIT_DESKTOP_BIN is not set");
  const child = spawn(program, ["--serve"], { env: { ...process.env, HOME: home }, stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  const line = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`zarnkit-desktop ended (${code}): ${errors}`)));
  });
  return {
    address: line.trim(),
    errors: () => errors,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await ended;
    },
  };
}

export async function launchBrowser() {
  if (!existsSync(browserPath)) {
    throw new Error(`no Chromium at ${browserPath}: install Debian's chromium (scripts/install-deps.sh) or set ZARN_CHROMIUM`);
  }
  return chromium.launch({
    executablePath: browserPath,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

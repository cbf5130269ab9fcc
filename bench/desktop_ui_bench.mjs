// The desktop interface's own start-up, on a root with two buckets of
// 2,000 manifests: (1) in Chromium over `zarnkit-desktop --serve`, time
// from the program's start to the dashboard's counters and to the Browse
// view's bucket list on screen (the browser is started once, before the
// rounds); (2) the real window under Xvfb, the program's own "window: first
// data shown after N ms" and its resident memory once idle.
//
//   node bench/desktop_ui_bench.mjs [build-dir] [rounds]
// (playwright-core from ui/node_modules; Chromium at /usr/bin/chromium or $ZARN_CHROMIUM)
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";

const build = process.argv[2] ?? "build";
const rounds = Number(process.argv[3] ?? 7);
const prog = resolve(build, "desktop/zarnkit-desktop");
const require = createRequire(resolve("ui/package.json"));
const { chromium } = require("playwright-core");

const work = mkdtempSync(join(tmpdir(), "zarn-ui-bench-"));
const home = join(work, "home");
for (let b = 0; b < 2; b++) {
  const d = join(home, ".zarn", "buckets", `b${b}`, "bucket");
  mkdirSync(d, { recursive: true });
  for (let i = 0; i < 2000; i++) {
    const doc = { version: `1.${i}`, description: `package ${i} of bucket ${b}`, homepage: "https://example.invalid/",
      license: "MIT", url: `https://example.invalid/p${i}.zip`, hash: "a".repeat(64), bin: `p${i}.exe` };
    writeFileSync(join(d, `pkg${i}.json`), JSON.stringify(doc, null, 2));
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const ended = (child) => new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));

async function inChromium() {
  const browser = await chromium.launch({ executablePath: process.env.ZARN_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
  const counters = [], buckets = [];
  for (let r = 0; r < rounds; r++) {
    const page = await browser.newPage();
    const t0 = performance.now();
    const child = spawn(prog, ["--serve"], { env: { ...process.env, HOME: home }, stdio: ["ignore", "pipe", "ignore"] });
    const address = await new Promise((res) => child.stdout.once("data", (d) => res(String(d).split("\n")[0])));
    await page.goto(address);
    await Promise.all([
      page.locator(".counter[data-counter=browse] .value").waitFor().then(() => counters.push(performance.now() - t0)),
      page.locator("button.bucket[data-bucket=b1]").waitFor().then(() => buckets.push(performance.now() - t0)),
    ]);
    await page.close();
    child.kill("SIGTERM");
    await ended(child);
  }
  await browser.close();
  return { counters: median(counters), buckets: median(buckets) };
}

async function inWindow() {
  const xvfb = "/usr/bin/Xvfb";
  if (!existsSync(xvfb) || !existsSync(join(build, "desktop/zarnkit-desktop-window.so"))) return null;
  const display = `:${500 + (process.pid % 300)}`;
  const x = spawn(xvfb, [display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"], { stdio: "ignore" });
  for (let i = 0; i < 100 && !existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await new Promise((r) => setTimeout(r, 50));
  const first = [], rss = [];
  for (let r = 0; r < rounds; r++) {
    const child = spawn(prog, [], { env: { ...process.env, HOME: home, DISPLAY: display }, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    const ms = await new Promise((res) => child.stderr.on("data", (d) => {
      err += d;
      const m = /first data shown after (\d+) ms/.exec(err);
      if (m) res(Number(m[1]));
    }));
    first.push(ms);
    await new Promise((r) => setTimeout(r, 1500));
    rss.push(rssMiB(child.pid));
    child.kill("SIGTERM");
    await ended(child);
  }
  x.kill();
  return { first: median(first), rss: median(rss) };
}

try {
  const c = await inChromium();
  console.log(`rounds: ${rounds}`);
  console.log(`Chromium via --serve: counters shown   ${c.counters.toFixed(1)} ms (goal < 300 ms)`);
  console.log(`Chromium via --serve: bucket list shown ${c.buckets.toFixed(1)} ms`);
  const w = await inWindow();
  if (w) {
    console.log(`window under Xvfb: first data shown      ${w.first} ms (the program's own figure)`);
    console.log(`window under Xvfb: program resident idle ${w.rss.toFixed(1)} MiB (WebKit's web process apart)`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

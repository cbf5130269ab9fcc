// The desktop interface's own start-up, on a root with two buckets of
// 2,000 manifests: (1) in Chromium over `zarnkit-desktop --serve`, time
// from the program's start (and from its address being printed) to the
// dashboard's counters and to the Browse view's bucket list on screen (the
// browser is started once, before the rounds); (2) the real window under
// Xvfb: the program's own "window: first data shown after N ms", its
// start-up traced step by step (ZARN_DESKTOP_TRACE), its resident memory
// once idle, and the floor the web view sets: the same window showing an
// empty page that reports its second frame.
//
//   node bench/desktop_ui_bench.mjs [build-dir] [rounds]
// (playwright-core from ui/node_modules; Chromium at /usr/bin/chromium or $ZARN_CHROMIUM)
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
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
  const counters = [], buckets = [], fromAddress = [];
  for (let r = 0; r < rounds; r++) {
    const page = await browser.newPage();
    const t0 = performance.now();
    const child = spawn(prog, ["--serve"], { env: { ...process.env, HOME: home }, stdio: ["ignore", "pipe", "ignore"] });
    const address = await new Promise((res) => child.stdout.once("data", (d) => res(String(d).split("\n")[0])));
    const printed = performance.now();
    await page.goto(address, { waitUntil: "commit" });
    await Promise.all([
      page.locator(".counter[data-counter=browse] .value").waitFor().then(() => {
        counters.push(performance.now() - t0);
        fromAddress.push(performance.now() - printed);
      }),
      page.locator("button.bucket[data-bucket=b1]").waitFor().then(() => buckets.push(performance.now() - t0)),
    ]);
    await page.close();
    child.kill("SIGTERM");
    await ended(child);
  }
  await browser.close();
  return { counters: median(counters), buckets: median(buckets), fromAddress: median(fromAddress) };
}

// One window start: the program's trace marks (ms from its start) and its
// resident memory once idle when asked.
async function windowStart(display, env, measureMemory) {
  const child = spawn(prog, [], { env: { ...process.env, HOME: home, DISPLAY: display, ZARN_DESKTOP_TRACE: "1", ...env },
    stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  const first = await new Promise((res) => child.stderr.on("data", (d) => {
    err += d;
    const m = /first data shown after (\d+) ms/.exec(err);
    if (m) res(Number(m[1]));
  }));
  await new Promise((r) => setTimeout(r, 100));
  const marks = { first };
  for (const line of err.split("\n")) {
    const m = /^trace: \+([\d.]+) ms (?:page (\w+) at \+([\d.]+) ms|(.*))$/.exec(line);
    if (m) marks[m[2] ? `page ${m[2]}` : m[4]] ??= Number(m[3] ?? m[1]);
  }
  if (measureMemory) {
    await new Promise((r) => setTimeout(r, 1400));
    marks.rss = rssMiB(child.pid);
  }
  child.kill("SIGTERM");
  await ended(child);
  return marks;
}

async function inWindow() {
  const xvfb = "/usr/bin/Xvfb";
  if (!existsSync(xvfb) || !existsSync(join(build, "desktop/zarnkit-desktop-window.so"))) return null;
  const display = `:${500 + (process.pid % 300)}`;
  const x = spawn(xvfb, [display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"], { stdio: "ignore" });
  for (let i = 0; i < 100 && !existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await new Promise((r) => setTimeout(r, 50));
  // The interface and the empty page take turns, so both meet the same load.
  const full = [], empty = [];
  for (let r = 0; r < rounds; r++) {
    full.push(await windowStart(display, {}, true));
    empty.push(await windowStart(display, { ZARN_DESKTOP_TRACE: "empty-page" }, false));
  }
  x.kill();
  const of = (runs, key) => median(runs.map((m) => m[key]).filter((v) => v !== undefined));
  const steps = ["window module loaded", "engine ready", "search index ready", "gtk started", "web context made",
    "page asked for", "window shown", "page navigation", "page script", "page render", "page data"];
  return { first: of(full, "first"), rss: of(full, "rss"), floor: of(empty, "first"),
    steps: steps.map((s) => [s, of(full, s), of(empty, s)]) };
}

try {
  const load0 = loadavg()[0];
  const c = await inChromium();
  console.log(`rounds: ${rounds}; load ${load0.toFixed(1)} at the start, ${loadavg()[0].toFixed(1)} after Chromium`);
  console.log(`Chromium via --serve: counters shown    ${c.counters.toFixed(1)} ms from the start (goal < 300 ms)`);
  console.log(`Chromium via --serve: counters shown    ${c.fromAddress.toFixed(1)} ms from the address printed`);
  console.log(`Chromium via --serve: bucket list shown ${c.buckets.toFixed(1)} ms from the start`);
  const w = await inWindow();
  if (w) {
    console.log(`window under Xvfb: first data shown      ${w.first} ms (the program's own figure; load ${loadavg()[0].toFixed(1)})`);
    console.log(`window under Xvfb: empty page's 2nd frame ${w.floor} ms (the web view's floor)`);
    console.log(`window under Xvfb: program resident idle ${w.rss.toFixed(1)} MiB (WebKit's web process apart)`);
    console.log("window start, medians in ms from the program's start (interface / empty page):");
    for (const [step, full, empty] of w.steps) {
      console.log(`  ${step.padEnd(22)} ${String(full?.toFixed(1) ?? "-").padStart(7)} ${String(empty?.toFixed(1) ?? "-").padStart(7)}`);
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

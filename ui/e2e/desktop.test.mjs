// The interface in Chromium against the real program (`--serve`) on a
// temporary root with two local buckets.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, makeHome, manifest, removeHome, serve } from "./harness.mjs";

const Views = ["buckets", "browse", "recipes", "installed", "updates", "storage", "history"];
const Hostile = '<img src=x onerror="window.__pwned=1">';

// main: 24 packages, one archived; extras: a package whose description and
// homepage come from someone hostile.
function fixture() {
  const main = { "deprecated/oldthing.json": manifest("0.9", "Archived package") };
  for (let i = 0; i < 23; i++) {
    const n = String(i).padStart(2, "0");
    main[`bucket/pkg-${n}.json`] = manifest(`1.${i}`, `Package number ${n}`);
  }
  main["bucket/foo.json"] = manifest("1.2", "Foo tool for searching");
  const extras = {
    "bucket/evil.json": manifest("6.6", Hostile, { homepage: "javascript:window.__pwned=2" }),
    "bucket/bar.json": manifest("2.0", "Bar tool"),
  };
  return makeHome({ main, extras });
}

describe("the interface served by zarnkit-desktop --serve", () => {
  let home, server, browser;

  before(async () => {
    home = fixture();
    server = await serve(home);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (home) removeHome(home);
  });

  // A fresh page (fresh local storage) with optional stored preferences,
  // once the search index is loaded.
  async function open(prefs = {}) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript((p) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      for (const [k, v] of Object.entries(p)) localStorage.setItem(k, v);
    }, prefs);
    const page = await context.newPage();
    const problems = [];
    const calls = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/call/")) calls.push(path.slice(6));
    });
    await page.goto(server.address);
    await page.locator(".counter[data-counter=browse] .value").waitFor();
    return { page, problems, calls, close: () => context.close() };
  }

  // A call as the page makes it, with the token from the address.
  async function call(method, ...args) {
    const base = new URL(server.address);
    const res = await fetch(new URL(`call/${method}`, base), {
      method: "POST",
      headers: { Authorization: `Bearer ${base.searchParams.get("token")}` },
      body: JSON.stringify(args),
    });
    return (await res.json()).result;
  }

  test("the counters and the bucket list come with the page, without calls of their own", async () => {
    while (!(await call("IsSearchIndexReady"))) await new Promise((r) => setTimeout(r, 50));
    // Archived packages hidden (the default) or shown.
    for (const [prefs, count] of [[{}, 26], [{ "zarnkit-browse-hide-deprecated": "0" }, 27]]) {
      const { page, problems, calls, close } = await open(prefs);
      assert.equal(await page.locator(".counter[data-counter=browse] .value").textContent(), String(count));
      await page.locator("button.bucket[data-bucket=extras]").waitFor();
      assert.equal(await page.locator("button.bucket[data-bucket=main] .count").textContent(), String(count - 2));
      const asked = calls.filter((m) => ["GetStats", "GetCatalogBuckets", "IsEngineReady", "IsSearchIndexReady"].includes(m));
      assert.deepEqual(asked, [], JSON.stringify(prefs));
      assert.deepEqual(problems, []);
      await close();
    }
  });

  test("the page and its files are served with a policy that allows no inline script", async () => {
    const base = new URL(server.address);
    const page = await fetch(base);
    assert.equal(page.status, 200);
    const policy = page.headers.get("content-security-policy");
    assert.match(policy, /script-src 'self';/);
    const html = await page.text();
    for (const [file, type] of [["app.js", "text/javascript"], ["app.css", "text/css"], ["icon.svg", "image/svg+xml"]]) {
      assert.ok(html.includes(file) || file === "icon.svg", file);
      const res = await fetch(new URL(file, base));
      assert.equal(res.status, 200, file);
      assert.ok(res.headers.get("content-type").startsWith(type), file);
    }
    assert.equal((await fetch(new URL("missing.js", base))).status, 404);
  });

  test("views switch by their shortcuts and the dashboard counts the catalog", async () => {
    const { page, problems, close } = await open();
    for (const [i, view] of [...Views.entries()].reverse()) {
      await page.keyboard.press(`Control+${i + 1}`);
      await page.locator(`main[data-current-view=${view}]`).waitFor();
      assert.equal(await page.locator(`.tab[data-view=${view}]`).getAttribute("aria-selected"), "true");
    }
    // Buckets lists what the catalog knows; views whose methods the
    // program lacks say so.
    await page.keyboard.press("Control+1");
    await page.locator("tr[data-bucket-row=extras]").waitFor();
    assert.deepEqual(
      await page
        .locator("tr[data-bucket-row]")
        .evaluateAll((rows) => rows.map((r) => [r.cells[0].textContent, r.cells[2].textContent])),
      [
        ["extras", "2"],
        ["main", "25"], // archived packages included
      ],
    );
    await page.keyboard.press("Control+7");
    await page.getByRole("heading", { name: "Not available yet" }).waitFor();
    // Ctrl+F goes to Browse with the search box focused.
    await page.keyboard.press("Control+f");
    await page.locator("main[data-current-view=browse] input[name=q]:focus").waitFor();
    // Archived packages are hidden by default: 24 + 2.
    assert.equal(await page.locator(".counter[data-counter=browse] .value").textContent(), "26");
    assert.equal(await page.locator(".counter[data-counter=buckets] .value").textContent(), "2");
    assert.deepEqual(problems, []);
    await close();
  });

  test("the menus' access keys reach the preferences, which apply at once and are kept", async () => {
    const { page, problems, close } = await open();
    await page.keyboard.press("Alt+s");
    // The opened menu has the focus: the keyboard walks down to Light.
    await page.locator(".menu-items button:focus", { hasText: "Dark" }).waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => localStorage.getItem("zarnkit-desktop-theme")), "light");
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "light");
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg-secondary").trim()),
      "#ffffff",
    );

    await page.keyboard.press("Alt+s");
    await page.getByRole("menuitemcheckbox", { name: "繁體中文" }).click();
    await page.locator(".tab[data-view=browse]", { hasText: "瀏覽" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("zarn.locale")), "zh-TW");

    await page.keyboard.press("Control+=");
    await page.keyboard.press("Control+=");
    assert.equal(await page.evaluate(() => localStorage.getItem("zarnkit-desktop-zoom")), "1.2");
    await page.keyboard.press("Control+0");
    assert.equal(await page.evaluate(() => localStorage.getItem("zarnkit-desktop-zoom")), "1");

    // Kept across a reload.
    await page.reload();
    await page.locator(".tab[data-view=browse]", { hasText: "瀏覽" }).waitFor();
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "light");
    assert.deepEqual(problems, []);
    await close();
  });

  test("a search finds packages across buckets and is remembered", async () => {
    const { page, close } = await open();
    await page.getByRole("searchbox", { name: "Search all buckets" }).fill("tool");
    await page.keyboard.press("Enter");
    await page.locator(".packages .package").first().waitFor();
    const found = await page.locator(".package").evaluateAll((els) => els.map((e) => e.dataset.package).sort());
    assert.deepEqual(found, ["extras/bar", "main/foo"]);
    await page.locator(".recent .chip", { hasText: "tool" }).waitFor();
    const stored = await page.evaluate(() => localStorage.getItem("zarnkit-desktop-search-history"));
    assert.deepEqual(JSON.parse(stored), ["tool"]);
    await close();
  });

  test("a bucket's catalog pages through every package once", async () => {
    const { page, close } = await open({ "zarnkit-desktop-list-page-size": '{"mode":"custom","size":10}' });
    await page.locator("button.bucket[data-bucket=main]").click();
    await page.getByText("Page 1 of 3").waitFor();
    const seen = [];
    for (let p = 1; p <= 3; p++) {
      await page.getByText(`Page ${p} of 3`).waitFor();
      const names = await page.locator(".package").evaluateAll((els) => els.map((e) => e.dataset.package));
      assert.equal(names.length, p < 3 ? 10 : 4, `page ${p}`);
      seen.push(...names);
      if (p < 3) await page.getByRole("button", { name: "Next" }).click();
    }
    assert.equal(new Set(seen).size, 24);
    assert.ok(!seen.includes("main/oldthing"));
    assert.equal(await page.getByRole("button", { name: "Next" }).isDisabled(), true);

    // Showing archived packages brings the archived one in, marked.
    await page.getByLabel("Show deprecated").check();
    await page.getByText("25 packages").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("zarnkit-browse-hide-deprecated")), "0");
    await close();
  });

  test("a package's details show its manifest", async () => {
    const { page, close } = await open();
    await page.locator("button.bucket[data-bucket=main]").click();
    await page.locator("button.package[data-package='main/foo']").click();
    const details = page.locator("aside.details");
    await details.locator("pre.manifest").waitFor();
    const text = await details.locator("pre.manifest").textContent();
    const shown = JSON.parse(text);
    assert.equal(shown.version, "1.2");
    assert.equal(shown.url, "https://example.invalid/1.2.zip");
    assert.match(await details.locator(".path").first().textContent(), /buckets\/main\/bucket\/foo\.json$/);
    assert.equal(await details.locator(".urls li").textContent(), "https://example.invalid/1.2.zip");
    await close();
  });

  test("a download override set in its dialog takes effect and can be cleared", async () => {
    const { page, close } = await open();
    await page.locator("button.bucket[data-bucket=extras]").click();
    await page.locator("button.package[data-package='extras/bar']").click();
    const details = page.locator("aside.details");
    await details.locator("pre.manifest").waitFor();
    await details.getByRole("button", { name: "Override download…" }).click();
    const dialog = page.getByRole("dialog");
    // A hash that is none is refused by the program, and the dialog stays.
    await dialog.getByLabel("Address (http or https)").fill("https://mirror.invalid/bar-2.0.zip");
    await dialog.getByLabel("Hash (optional)").fill("not-a-hash");
    await dialog.getByRole("button", { name: "Save" }).click();
    await page.locator(".statusbar .message", { hasText: "Error:" }).waitFor();
    assert.equal(await dialog.count(), 1);

    await dialog.getByLabel("Hash (optional)").fill("b".repeat(64));
    await dialog.getByRole("button", { name: "Save" }).click();
    await details.getByText("A download override is in effect").waitFor();
    assert.equal(await details.locator(".urls li").textContent(), "https://mirror.invalid/bar-2.0.zip");

    await details.getByRole("button", { name: "Clear download override" }).click();
    await details.locator(".urls li", { hasText: "https://example.invalid/2.0.zip" }).waitFor();
    assert.equal(await details.getByText("A download override is in effect").count(), 0);
    await close();
  });

  test("markup in a description or manifest shows as text and runs nothing", async () => {
    const { page, problems, close } = await open();
    await page.getByRole("searchbox", { name: "Search all buckets" }).fill("evil");
    await page.keyboard.press("Enter");
    const row = page.locator("button.package[data-package='extras/evil']");
    await row.waitFor();
    assert.equal(await row.locator(".description").textContent(), Hostile);
    await row.click();
    const details = page.locator("aside.details");
    await details.locator("pre.manifest").waitFor();
    assert.equal(await details.locator(".description").textContent(), Hostile);
    assert.ok((await details.locator("pre.manifest").textContent()).includes("onerror"));
    assert.equal(await page.locator("img[src=x]").count(), 0);
    // A homepage that is not a web address is no link.
    assert.equal(await details.locator("a").count(), 0);
    assert.ok((await details.textContent()).includes("javascript:window.__pwned=2"));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
    await close();
  });
});

describe("an engine that cannot start", () => {
  test("shows the engine's error", async () => {
    // The root's path is taken by a file.
    const home = makeHome({});
    const { writeFileSync } = await import("node:fs");
    const { rmSync } = await import("node:fs");
    rmSync(`${home}/.zarn`, { recursive: true, force: true });
    writeFileSync(`${home}/.zarn`, "not a folder");
    const server = await serve(home);
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(server.address);
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.match(await alert.textContent(), /^The engine could not start: .+/);
    } finally {
      await browser.close();
      await server.stop();
      removeHome(home);
    }
  });
});

// The frame's start-up sequence against a scripted program: what it
// shows before and after the engine and the search index are ready, and
// how it treats methods the program does not have.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { App } from "./app";
import { answeringAhead } from "./boot";
import { Startup } from "./startup";
import { CallError, type Listener, type Transport } from "./transport";

class ScriptedProgram implements Transport {
  calls: string[] = [];
  callsWithArgs: [string, ...unknown[]][] = [];
  private listeners = new Map<string, Set<Listener>>();
  constructor(
    private answers: Record<string, (...args: unknown[]) => unknown>,
    readonly native = false,
  ) {}
  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    this.calls.push(method);
    this.callsWithArgs.push([method, ...args]);
    const answer = this.answers[method];
    if (!answer) throw new CallError(`unknown method "${method}"`, method);
    return answer(...args) as T;
  }
  on(name: string, fn: Listener) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)?.add(fn);
    return () => this.listeners.get(name)?.delete(fn);
  }
  emit(name: string, payload: unknown = null) {
    act(() => this.listeners.get(name)?.forEach((fn) => fn(payload)));
  }
}

const stats = {
  bucketCount: 2,
  bucketUpdatesCount: 0,
  installedCount: 0,
  updatesCount: 0,
  availablePackagesCount: 42,
  totalSize: 2048,
  activityLogCount: 0,
};

let root: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

function start(program: ScriptedProgram) {
  act(() => render(<App transport={program} store={localStorage} />, root));
}

test("shows the engine's start error as text", async () => {
  const program = new ScriptedProgram({ IsEngineReady: () => false });
  start(program);
  expect(root.textContent).toContain("Starting the engine");
  program.emit("engine-error", "initialize engine: <b>bad</b> root");
  const alert = root.querySelector("[role=alert]");
  expect(alert?.textContent).toBe("The engine could not start: initialize engine: <b>bad</b> root");
  expect(alert?.querySelector("b")).toBeNull();
});

test("browsing waits for the search index", async () => {
  const program = new ScriptedProgram({
    IsEngineReady: () => true,
    IsSearchIndexReady: () => false,
    GetStats: () => stats,
    GetCatalogBuckets: () => [{ name: "main", description: "", packageCount: 42 }],
  });
  start(program);
  await vi.waitFor(() => expect(root.textContent).toContain("Browsing starts once the search index has loaded"));
  expect(program.calls).not.toContain("GetCatalogBuckets");
  program.emit("search-index-ready");
  await vi.waitFor(() => expect(root.querySelector("[data-bucket=main]")).not.toBeNull());
  await vi.waitFor(() => expect(root.querySelector("[data-counter=browse] .value")?.textContent).toBe("42"));
  expect(root.querySelector("[data-counter=storage] .value")?.textContent).toBe("2.0 KiB");
});

test("a view whose method the program lacks says it is not available", async () => {
  const program = new ScriptedProgram({ IsEngineReady: () => true, IsSearchIndexReady: () => true, GetStats: () => stats });
  start(program);
  program.emit("engine-ready");
  act(() => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "4", code: "Digit4", ctrlKey: true }));
  });
  await vi.waitFor(() => expect(root.textContent).toContain("Not available yet"));
  expect(root.textContent).toContain("ListInstalledQuick");
});

test("a stored language is used from the first paint", () => {
  localStorage.setItem("zarn.locale", "zh-TW");
  start(new ScriptedProgram({}));
  const tabs = [...root.querySelectorAll("[role=tab]")].map((t) => t.textContent);
  expect(tabs).toEqual(["儲存庫", "瀏覽", "配方", "已安裝", "更新", "儲存空間", "歷史記錄"]);
});

test("the counters are asked for at once when the program is ready before the page", async () => {
  const program = new ScriptedProgram({ IsEngineReady: () => true, IsSearchIndexReady: () => true, GetStats: () => stats });
  start(program);
  await vi.waitFor(() => expect(root.querySelector("[data-counter=browse] .value")?.textContent).toBe("42"));
  // No event was needed, and the counters were asked for once.
  expect(program.calls.filter((m) => m === "GetStats")).toHaveLength(1);
});

test("the window follows the theme: background, light or dark, and title-bar colours", async () => {
  localStorage.setItem("zarnkit-desktop-theme", "light");
  const program = new ScriptedProgram({ WindowSetBackground: () => null, SetWindowChromeColors: () => null }, true);
  start(program);
  const chromeCalls = () => program.callsWithArgs.filter(([m]) => m === "WindowSetBackground" || m === "SetWindowChromeColors");
  await vi.waitFor(() =>
    expect(chromeCalls()).toEqual([
      ["WindowSetBackground", "#ffffff", true],
      ["SetWindowChromeColors", "#ffffff", "#0f172a", "#cbd5e1"],
    ]),
  );
  program.callsWithArgs = [];
  act(() => (root.querySelector("[data-menu=tools]") as HTMLElement).click());
  const dark = [...root.querySelectorAll("[role=menuitemcheckbox]")].find((e) => e.textContent?.includes("Dark"));
  act(() => (dark as HTMLElement).click());
  await vi.waitFor(() =>
    expect(chromeCalls()).toEqual([
      ["WindowSetBackground", "#1e2a4a", false],
      ["SetWindowChromeColors", "#1e2a4a", "#f8fafc", "#3d4f6a"],
    ]),
  );
});

test("in a browser the page keeps its colours to itself", async () => {
  const program = new ScriptedProgram({ IsEngineReady: () => false });
  start(program);
  await vi.waitFor(() => expect(program.calls).toContain("IsEngineReady"));
  expect(program.calls).not.toContain("WindowSetBackground");
  expect(program.calls).not.toContain("SetWindowChromeColors");
});

test("counters and buckets the program wrote into the page are in the first render", () => {
  const shown = { ...stats, availablePackagesCount: 43 };
  const cases: [string, string | null, string][] = [
    ["deprecated packages hidden (the default)", null, "42"],
    ["deprecated packages shown", "0", "43"],
  ];
  for (const [name, pref, count] of cases) {
    localStorage.clear();
    if (pref !== null) localStorage.setItem("zarnkit-browse-hide-deprecated", pref);
    const program = new ScriptedProgram({ GetTaskCenterHistory: () => [] });
    const transport = answeringAhead(program, [
      { method: "GetStats", args: [{ hideDeprecated: true }], result: stats },
      { method: "GetStats", args: [{ hideDeprecated: false }], result: shown },
      { method: "GetCatalogBuckets", args: [{ hideDeprecated: true }], result: [{ name: "main", description: "", packageCount: 42 }] },
      { method: "GetCatalogBuckets", args: [{ hideDeprecated: false }], result: [{ name: "main", description: "", packageCount: 43 }] },
    ]);
    const startup = new Startup(transport, 1000, { engine: { state: "ready" }, indexReady: true });
    // Rendered without waiting for anything: no effect or answer has run yet.
    render(<App transport={transport} store={localStorage} startup={startup} />, root);
    expect(root.querySelector("[data-counter=browse] .value")?.textContent, name).toBe(count);
    expect(root.querySelector("[data-bucket=main] .count")?.textContent, name).toBe(count);
    act(() => {});
    expect(program.calls.filter((m) => m === "GetStats" || m === "GetCatalogBuckets" || m.startsWith("Is")), name).toEqual([]);
    render(null, root);
    startup.dispose();
  }
});

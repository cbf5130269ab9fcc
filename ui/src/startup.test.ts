import { afterEach, expect, test, vi } from "vitest";
import { Startup, type StartupState } from "./startup";
import type { Listener, Transport } from "./transport";

// A program whose answers the test changes as it goes; events only when emitted.
function program(answers: { engine: boolean; index: boolean }) {
  const listeners = new Map<string, Listener>();
  const asked: string[] = [];
  const transport: Transport = {
    native: false,
    async call<T>(method: string): Promise<T> {
      asked.push(method);
      if (method === "IsEngineReady") return answers.engine as T;
      if (method === "IsSearchIndexReady") return answers.index as T;
      throw new Error(`unexpected ${method}`);
    },
    on(name, fn) {
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
  };
  return { transport, asked, emit: (name: string, payload: unknown = null) => listeners.get(name)?.(payload) };
}

afterEach(() => vi.useRealTimers());

test("a missed search-index-ready is made up for by asking until the index is ready", async () => {
  vi.useFakeTimers();
  const answers = { engine: true, index: false };
  const p = program(answers);
  const seen: StartupState[] = [];
  const s = new Startup(p.transport, 1000);
  s.subscribe((st) => seen.push(st));
  await vi.advanceTimersByTimeAsync(0);
  expect(s.state).toEqual({ engine: { state: "ready" }, indexReady: false });
  await vi.advanceTimersByTimeAsync(2000);
  const asks = () => p.asked.filter((m) => m === "IsSearchIndexReady").length;
  expect(asks()).toBe(3); // at the start, then each second
  answers.index = true;
  await vi.advanceTimersByTimeAsync(1000);
  expect(s.state.indexReady).toBe(true);
  const after = asks();
  await vi.advanceTimersByTimeAsync(5000);
  expect(asks()).toBe(after);
  expect(seen.map((st) => st.indexReady)).toEqual([false, false, true]);
});

test("events move the state on, and a start error stops the asking", async () => {
  vi.useFakeTimers();
  const p = program({ engine: false, index: false });
  const s = new Startup(p.transport, 1000);
  await vi.advanceTimersByTimeAsync(0);
  expect(s.state.engine.state).toBe("starting");
  p.emit("engine-error", "initialize engine: boom");
  expect(s.state).toEqual({ engine: { state: "error", error: "initialize engine: boom" }, indexReady: false });
  await vi.advanceTimersByTimeAsync(5000);
  expect(p.asked.filter((m) => m === "IsSearchIndexReady")).toHaveLength(1);

  const q = program({ engine: false, index: false });
  const r = new Startup(q.transport, 1000);
  q.emit("search-index-ready");
  expect(r.state).toEqual({ engine: { state: "ready" }, indexReady: true });
});

test("a state the program wrote into the page is taken as it is: settled, nothing is asked", async () => {
  vi.useFakeTimers();
  const settled: [StartupState, number][] = [
    [{ engine: { state: "ready" }, indexReady: true }, 0],
    [{ engine: { state: "error", error: "initialize engine: boom" }, indexReady: false }, 0],
    // The index still loading: asked for each second until it is there.
    [{ engine: { state: "ready" }, indexReady: false }, 2],
  ];
  for (const [known, asks] of settled) {
    const p = program({ engine: true, index: false });
    const s = new Startup(p.transport, 1000, known);
    expect(s.state).toEqual(known);
    await vi.advanceTimersByTimeAsync(2000);
    expect(p.asked.filter((m) => m === "IsEngineReady")).toEqual([]);
    expect(p.asked.filter((m) => m === "IsSearchIndexReady")).toHaveLength(asks);
    s.dispose();
  }
});

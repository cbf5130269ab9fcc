// The program's start-up as the interface follows it: whether the engine
// is ready (or failed) and whether the search index has loaded. It asks as
// soon as the script runs, before the first paint, and follows the events
// from then on; the page often loads after the program is ready, and then
// the first data is one call away instead of a chain of renders.
import type { Transport } from "./transport";

export type EngineState = { state: "starting" } | { state: "ready" } | { state: "error"; error: string };

export interface StartupState {
  engine: EngineState;
  indexReady: boolean;
}

export class Startup {
  private current: StartupState = { engine: { state: "starting" }, indexReady: false };
  private listeners = new Set<(s: StartupState) => void>();
  private poll?: ReturnType<typeof setInterval>;

  constructor(
    private transport: Transport,
    // Events are the fast path; asking now and then covers an event stream
    // that reconnected and missed one.
    private pollMs = 1000,
    // The state the program wrote into the page, when it did.
    known?: StartupState,
  ) {
    transport.on("engine-ready", () => this.engineReady());
    transport.on("engine-error", (p) => this.set({ engine: { state: "error", error: String(p) }, indexReady: false }));
    transport.on("search-index-ready", () => this.indexReady());
    if (known) {
      this.current = known;
      if (known.engine.state === "ready" && !known.indexReady) this.poll = setInterval(() => this.askIndex(), this.pollMs);
      // Settled: nothing to ask; still starting: ask as without it.
      if (known.engine.state !== "starting") return;
    }
    // Both at once: a ready index answers the second question first.
    this.askIndex();
    transport.call<boolean>("IsEngineReady").then(
      (ready) => ready && this.engineReady(),
      () => {},
    );
  }

  get state(): StartupState {
    return this.current;
  }

  // Calls `fn` with the state now (if anything is known) and on every change.
  subscribe(fn: (s: StartupState) => void): () => void {
    this.listeners.add(fn);
    fn(this.current);
    return () => this.listeners.delete(fn);
  }

  dispose(): void {
    clearInterval(this.poll);
    this.poll = undefined;
  }

  private askIndex() {
    this.transport.call<boolean>("IsSearchIndexReady").then(
      (ready) => ready && this.indexReady(),
      () => {},
    );
  }

  private engineReady() {
    if (this.current.engine.state === "ready") return;
    this.set({ engine: { state: "ready" }, indexReady: this.current.indexReady });
    if (!this.current.indexReady && this.poll === undefined) this.poll = setInterval(() => this.askIndex(), this.pollMs);
  }

  // The index is built by the engine, so a ready index means a ready engine.
  private indexReady() {
    if (this.current.indexReady) return;
    this.dispose();
    this.set({ engine: { state: "ready" }, indexReady: true });
  }

  private set(next: StartupState) {
    this.current = next;
    for (const fn of [...this.listeners]) fn(next);
  }
}

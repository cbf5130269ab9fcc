// How the interface reaches the program: inside the window through the
// web view's script message handler (results and events come back as
// calls to window.__zarn), or, when the page was opened from
// `zarnkit-desktop --serve`, as POST /call/METHOD with the token from the
// page address and a server-sent event stream.

export type Listener = (payload: unknown) => void;

export class CallError extends Error {
  constructor(
    message: string,
    readonly method: string,
  ) {
    super(message);
  }
  // The program has no such method yet (a view built ahead of its methods).
  get missing(): boolean {
    return this.message.startsWith("unknown method");
  }
}

export interface Transport {
  readonly native: boolean;
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  on(event: string, fn: Listener): () => void;
  // The answer the program gave ahead for this call (see boot.ts), taken
  // once, so a first render can show it without waiting.
  ahead?<T = unknown>(method: string, ...args: unknown[]): { result: T } | undefined;
}

interface NativeHandler {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zarn?: NativeHandler } };
    __zarn?: { resolve(id: number, ok: boolean, value: unknown): void; emit(name: string, payload: unknown): void };
  }
}

// The program's start-up state: each is sent once, possibly before the
// page has subscribed (the page is still rendering when the window or the
// event stream greets it), so the last one is replayed to late listeners.
export const StateEvents = ["engine-ready", "engine-error", "search-index-ready"] as const;

export class Listeners {
  private map = new Map<string, Set<Listener>>();
  private state = new Map<string, unknown>();
  add(name: string, fn: Listener): () => void {
    let set = this.map.get(name);
    if (!set) this.map.set(name, (set = new Set()));
    set.add(fn);
    if (this.state.has(name)) {
      const payload = this.state.get(name);
      queueMicrotask(() => set.has(fn) && fn(payload));
    }
    return () => set.delete(fn);
  }
  has(name: string): boolean {
    return this.map.has(name);
  }
  emit(name: string, payload: unknown): void {
    if ((StateEvents as readonly string[]).includes(name)) this.state.set(name, payload);
    for (const fn of [...(this.map.get(name) ?? [])]) fn(payload);
  }
}

function nativeTransport(handler: NativeHandler): Transport {
  const listeners = new Listeners();
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void; method: string }>();
  let next = 1;
  window.__zarn = {
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(new CallError(String(value), p.method));
    },
    emit: (name, payload) => listeners.emit(name, payload),
  };
  return {
    native: true,
    call<T>(method: string, ...args: unknown[]) {
      return new Promise<T>((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject, method });
        handler.postMessage(JSON.stringify({ id, method, args }));
      });
    },
    on: (name, fn) => listeners.add(name, fn),
  };
}

function httpTransport(token: string): Transport {
  const listeners = new Listeners();
  const stream = new EventSource(`events?token=${encodeURIComponent(token)}`);
  // Named server-sent events need a listener per name; one is added the
  // first time the page asks for an event.
  const forward = (name: string) =>
    stream.addEventListener(name, (e) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse((e as MessageEvent<string>).data);
      } catch {
        // a frame that is not JSON carries no payload
      }
      listeners.emit(name, payload);
    });
  const forwarded = new Set<string>(StateEvents);
  StateEvents.forEach(forward);
  return {
    native: false,
    async call<T>(method: string, ...args: unknown[]) {
      let res: Response;
      try {
        res = await fetch(`call/${encodeURIComponent(method)}`, {
          method: "POST",
          headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
      } catch (err) {
        throw new CallError(`the program cannot be reached: ${String(err)}`, method);
      }
      const body = (await res.json().catch(() => ({}))) as { result?: T; error?: string };
      if (!res.ok) throw new CallError(body.error ?? `HTTP ${res.status}`, method);
      return body.result as T;
    },
    on(name, fn) {
      if (!forwarded.has(name)) {
        forwarded.add(name);
        forward(name);
      }
      return listeners.add(name, fn);
    },
  };
}

export function connect(): Transport {
  const handler = window.webkit?.messageHandlers?.zarn;
  if (handler) return nativeTransport(handler);
  return httpTransport(new URLSearchParams(location.search).get("token") ?? "");
}

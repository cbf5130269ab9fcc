// The start-up record the program writes into the page as it serves it:
// the engine's state and the answers to the page's first calls. With it
// the first render already shows the counters and the bucket list; the
// page without one (a development server, a failed fill) asks as usual.
import type { StartupState } from "./startup";
import type { Transport } from "./transport";

export interface BootAnswer {
  method: string;
  args: unknown[];
  result: unknown;
}

export interface BootRecord {
  state: StartupState;
  answers: BootAnswer[];
}

function isAnswer(a: unknown): a is BootAnswer {
  const r = a as BootAnswer;
  return typeof r === "object" && r !== null && typeof r.method === "string" && Array.isArray(r.args) && "result" in r;
}

// The record in the page's boot element, or null when there is none or it
// does not read.
export function readBoot(doc: Document): BootRecord | null {
  const text = doc.getElementById("boot")?.textContent?.trim();
  if (!text) return null;
  let raw: { engine?: unknown; error?: unknown; indexReady?: unknown; answers?: unknown };
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof raw !== "object" || raw === null) return null;
  const indexReady = raw.indexReady === true && raw.engine === "ready";
  let state: StartupState;
  if (raw.engine === "ready") state = { engine: { state: "ready" }, indexReady };
  else if (raw.engine === "error") state = { engine: { state: "error", error: String(raw.error ?? "") }, indexReady: false };
  else state = { engine: { state: "starting" }, indexReady: false };
  const answers = Array.isArray(raw.answers) ? raw.answers.filter(isAnswer) : [];
  return { state, answers };
}

const keyOf = (method: string, args: unknown[]) => `${method} ${JSON.stringify(args)}`;

// A transport that answers each call of the record once from it (later
// calls go to the program), and can hand such an answer over at once to a
// view's first render.
export function answeringAhead(transport: Transport, answers: BootAnswer[]): Transport {
  const ahead = new Map<string, unknown>();
  for (const a of answers) ahead.set(keyOf(a.method, a.args), a.result);
  const take = (method: string, args: unknown[]): { result: unknown } | undefined => {
    const key = keyOf(method, args);
    if (!ahead.has(key)) return undefined;
    const result = ahead.get(key);
    ahead.delete(key);
    return { result };
  };
  return {
    native: transport.native,
    call<T>(method: string, ...args: unknown[]) {
      const found = take(method, args);
      return found ? Promise.resolve(found.result as T) : transport.call<T>(method, ...args);
    },
    on: (name, fn) => transport.on(name, fn),
    ahead: <T>(method: string, ...args: unknown[]) => take(method, args) as { result: T } | undefined,
  };
}

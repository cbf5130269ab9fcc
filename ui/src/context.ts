import { createContext } from "preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import type { Translate } from "./i18n";
import { CallError, type Transport } from "./transport";

export interface Shell {
  transport: Transport;
  t: Translate;
  store: Storage;
  // A one-line message in the status bar.
  notify(text: string): void;
}

export const ShellContext = createContext<Shell>(null as unknown as Shell);
export const useShell = () => useContext(ShellContext);

export type CallState<T> =
  | { status: "loading" }
  | { status: "ok"; data: T }
  | { status: "missing"; method: string }
  | { status: "error"; error: string };

export function toState<T>(err: unknown): CallState<T> {
  if (err instanceof CallError && err.missing) return { status: "missing", method: err.method };
  return { status: "error", error: err instanceof Error ? err.message : String(err) };
}

// Calls a method whenever `deps` change (and `enabled` holds); the state
// tells a view apart whether the method exists at all.
export function useCall<T>(method: string, args: unknown[], deps: unknown[], enabled = true): [CallState<T>, () => void] {
  const { transport } = useShell();
  // An answer the program sent with the page serves the first render.
  const [state, setState] = useState<CallState<T>>(() => {
    const early = enabled ? transport.ahead?.<T>(method, ...args) : undefined;
    return early ? { status: "ok", data: early.result } : { status: "loading" };
  });
  const answered = useRef(state.status === "ok");
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!enabled) return;
    if (answered.current) {
      answered.current = false;
      return;
    }
    let live = true;
    setState({ status: "loading" });
    transport.call<T>(method, ...args).then(
      (data) => live && setState({ status: "ok", data }),
      (err) => live && setState(toState<T>(err)),
    );
    return () => {
      live = false;
    };
  }, [...deps, enabled, tick]);
  return [state, () => setTick((n) => n + 1)];
}

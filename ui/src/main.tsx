import { render } from "preact";
import { App } from "./app";
import "./style.css";
import { connect } from "./transport";

// Preferences live in the web view's local storage; where a page may not
// keep any (storage refused), they last for the session only.
function preferenceStore(): Storage {
  try {
    const s = window.localStorage;
    s.getItem("zarn.locale");
    return s;
  } catch {
    const m = new Map<string, string>();
    return {
      get length() {
        return m.size;
      },
      clear: () => m.clear(),
      getItem: (k) => m.get(k) ?? null,
      key: (i) => [...m.keys()][i] ?? null,
      removeItem: (k) => void m.delete(k),
      setItem: (k, v) => void m.set(k, String(v)),
    };
  }
}

render(<App transport={connect()} store={preferenceStore()} />, document.getElementById("app") as HTMLElement);

import { render } from "preact";
import { App } from "./app";
import "./style.css";
import { Startup } from "./startup";
import { connect } from "./transport";
import { mark } from "./marks";
import { answeringAhead, readBoot } from "./boot";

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

mark("script");
// The start-up state and first answers come with the page where the
// program wrote them; otherwise the questions go out before the first render.
const boot = readBoot(document);
const transport = boot ? answeringAhead(connect(), boot.answers) : connect();
const startup = new Startup(transport, undefined, boot?.state);
render(<App transport={transport} store={preferenceStore()} startup={startup} />, document.getElementById("app") as HTMLElement);
mark("render");

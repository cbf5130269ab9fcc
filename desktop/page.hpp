/*
 * Holds one self-contained HTML document, styles and script included, as a compile-time string. In
 * its script, call() is the way to the program's methods: in the window it posts a JSON message
 * with a numbered id and waits until __zarn.resolve() is called with that id, in a browser it
 * sends a POST with the token taken from the page's own address. Events go through __zarn.emit()
 * to the listeners added with on(). When the search index is ready, the counters are filled from
 * the boot record's GetStats answer if there is one, else by a call.
 */
#pragma once
// The page shown until the interface is built: it follows the engine's
// start-up and lets a person call a method by hand, inside the window
// (through the script message handler) or in a browser (over HTTP). Every
// text from the program is shown as text, never parsed as HTML.

#include <string_view>

namespace zarn::desktop {

// The raw string ends at the first )html" so the page must not contain that sequence. The boot
// element has to stay above the script, which reads it while loading; left empty, it is parsed as
// "null" and the page does without a record. In a browser only the three event names in the
// script's list are heard, so a new event needs its name there as well as a listener. An answered
// id leaves the pending map, so a second answer to it is ignored. The arguments box takes a JSON
// list such as ["git"], and blank means no arguments.
inline constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zarnkit Desktop</title>
<style>
  body { background: #1a1a2e; color: #f8fafc; font: 14px system-ui, sans-serif; margin: 0; }
  header { display: flex; align-items: center; background: #1e2a4a; border-bottom: 1px solid #3d4f6a; padding: 4px 12px; }
  header h1 { font-size: 14px; margin: 0; flex: 1; }
  main { padding: 1em 2em; }
  input, button { background: #1e2a4a; color: #f8fafc; border: 1px solid #3d4f6a; padding: 4px 8px; }
  pre { background: #1e2a4a; border: 1px solid #3d4f6a; padding: 1em; white-space: pre-wrap; }
  .hidden { display: none; }
</style>
</head>
<body>
<header><h1>Zarnkit Desktop</h1>
  <span id="controls" class="hidden">
    <button data-call="WindowMinimise" title="Minimise">&#x2013;</button>
    <button data-call="WindowToggleMaximise" title="Maximise">&#x25a1;</button>
    <button data-call="WindowClose" title="Close">&#x2715;</button>
  </span>
</header>
<main>
<p>Engine: <span id="state">starting</span></p>
<p id="stats"></p>
<form id="call"><input id="method" value="Search"> <input id="args" value='["git"]' size="40"> <button>Call</button></form>
<pre id="out"></pre>
</main>
<script type="application/json" id="boot"></script>
<script>
"use strict";
const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarn;
const token = new URLSearchParams(location.search).get("token") || "";
const pending = new Map();
const listeners = {};
let nextId = 1;
window.__zarn = {
  resolve(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error(value));
  },
  emit(name, payload) { (listeners[name] || []).forEach((fn) => fn(payload)); },
};
function on(name, fn) { (listeners[name] = listeners[name] || []).push(fn); }
async function call(method, args) {
  if (native) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      native.postMessage(JSON.stringify({ id, method, args }));
    });
  }
  const res = await fetch("/call/" + encodeURIComponent(method), {
    method: "POST",
    headers: { "Authorization": "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error);
  return body.result;
}
if (!native) {
  const events = new EventSource("/events?token=" + encodeURIComponent(token));
  for (const name of ["engine-ready", "engine-error", "search-index-ready"]) {
    events.addEventListener(name, (e) => window.__zarn.emit(name, JSON.parse(e.data)));
  }
} else {
  document.getElementById("controls").classList.remove("hidden");
  for (const b of document.querySelectorAll("[data-call]")) b.addEventListener("click", () => call(b.dataset.call, []));
}
const state = document.getElementById("state");
const out = document.getElementById("out");
// The state and first counters the program wrote into the page, if any.
const boot = JSON.parse(document.getElementById("boot").textContent || "null");
const ahead = ((boot && boot.answers) || []).find((a) => a.method === "GetStats");
on("engine-ready", () => { state.textContent = "ready"; });
on("search-index-ready", async () => {
  state.textContent = "ready, search index loaded";
  try {
    const s = ahead ? ahead.result : await call("GetStats", [{}]);
    document.getElementById("stats").textContent =
      `${s.availablePackagesCount} packages in ${s.bucketCount} buckets, ${s.installedCount} installed`;
    // Tell the window once the data is on screen (two frames later).
    if (native) requestAnimationFrame(() => requestAnimationFrame(() => call("WindowFirstData", [])));
  } catch (err) {
    document.getElementById("stats").textContent = String(err);
  }
});
on("engine-error", (text) => { state.textContent = "failed: " + text; });
document.getElementById("call").addEventListener("submit", async (e) => {
  e.preventDefault();
  try {
    const args = JSON.parse(document.getElementById("args").value || "[]");
    out.textContent = JSON.stringify(await call(document.getElementById("method").value, args), null, 2);
  } catch (err) {
    out.textContent = String(err);
  }
});
</script>
</body>
</html>
)html";

}  // namespace zarn::desktop

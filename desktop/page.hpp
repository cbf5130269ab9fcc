#pragma once
// The page served until the interface is built: it connects to the event
// stream, shows the engine's state and lets a person call a method by hand.
// Every text from the program is shown as text, never parsed as HTML.

#include <string_view>

namespace zarn::desktop {

inline constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zarnkit Desktop</title>
<style>
  body { background: #1a1a2e; color: #f8fafc; font: 14px system-ui, sans-serif; margin: 2em; }
  input, button { background: #1e2a4a; color: #f8fafc; border: 1px solid #3d4f6a; padding: 4px 8px; }
  pre { background: #1e2a4a; border: 1px solid #3d4f6a; padding: 1em; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>Zarnkit Desktop</h1>
<p>Engine: <span id="state">starting</span></p>
<form id="call"><input id="method" value="Search"> <input id="args" value='["git"]' size="40"> <button>Call</button></form>
<pre id="out"></pre>
<script>
const token = new URLSearchParams(location.search).get("token") || "";
const state = document.getElementById("state");
const out = document.getElementById("out");
const show = (text) => { out.textContent = text; };
async function call(method, args) {
  const res = await fetch("/call/" + encodeURIComponent(method), {
    method: "POST",
    headers: { "Authorization": "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error);
  return body.result;
}
const events = new EventSource("/events?token=" + encodeURIComponent(token));
events.addEventListener("engine-ready", () => { state.textContent = "ready"; });
events.addEventListener("search-index-ready", () => { state.textContent = "ready, search index loaded"; });
events.addEventListener("engine-error", (e) => { state.textContent = "failed: " + JSON.parse(e.data); });
document.getElementById("call").addEventListener("submit", async (e) => {
  e.preventDefault();
  try {
    const args = JSON.parse(document.getElementById("args").value || "[]");
    show(JSON.stringify(await call(document.getElementById("method").value, args), null, 2));
  } catch (err) {
    show(String(err));
  }
});
</script>
</body>
</html>
)html";

}  // namespace zarn::desktop

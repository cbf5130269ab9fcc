import { expect, test } from "vitest";
import { answeringAhead, readBoot } from "./boot";
import type { Listener, Transport } from "./transport";

function pageWith(content: string | null): Document {
  const doc = document.implementation.createHTMLDocument("page");
  if (content !== null) {
    const el = doc.createElement("script");
    el.type = "application/json";
    el.id = "boot";
    el.textContent = content;
    doc.body.append(el);
  }
  return doc;
}

test("the record in the page, and what a page without a usable one gets", () => {
  const stats = { method: "GetStats", args: [{ hideDeprecated: true }], result: { bucketCount: 2 } };
  const cases: [string, string | null, ReturnType<typeof readBoot>][] = [
    ["no element", null, null],
    ["left empty (page asked for without the token)", "", null],
    ["not JSON", "{engine:", null],
    ["not an object", "null", null],
    ["still starting", `{"engine":"starting","indexReady":false,"answers":[]}`, { state: { engine: { state: "starting" }, indexReady: false }, answers: [] }],
    [
      "failed start",
      `{"engine":"error","error":"initialize engine: boom","indexReady":false,"answers":[]}`,
      { state: { engine: { state: "error", error: "initialize engine: boom" }, indexReady: false }, answers: [] },
    ],
    [
      "ready, malformed answers left out",
      JSON.stringify({ engine: "ready", indexReady: true, answers: [stats, { method: "GetStats" }, 7, null] }),
      { state: { engine: { state: "ready" }, indexReady: true }, answers: [stats] },
    ],
    ["an index without an engine is no index", `{"engine":"starting","indexReady":true}`, { state: { engine: { state: "starting" }, indexReady: false }, answers: [] }],
  ];
  for (const [name, content, want] of cases) expect(readBoot(pageWith(content)), name).toEqual(want);
});

function program() {
  const asked: [string, ...unknown[]][] = [];
  const t: Transport = {
    native: false,
    async call<T>(method: string, ...args: unknown[]) {
      asked.push([method, ...args]);
      return `from the program: ${method}` as T;
    },
    on: (_: string, __: Listener) => () => {},
  };
  return { t, asked };
}

test("each answer of the record serves one call; the rest go to the program", async () => {
  const p = program();
  const t = answeringAhead(p.t, [
    { method: "GetStats", args: [{ hideDeprecated: true }], result: "counters" },
    { method: "GetCatalogBuckets", args: [{ hideDeprecated: true }], result: "buckets" },
  ]);
  expect(await t.call("GetStats", { hideDeprecated: true })).toBe("counters");
  expect(p.asked).toEqual([]);
  // Asked again (a refresh), or with other arguments: the program answers.
  expect(await t.call("GetStats", { hideDeprecated: true })).toBe("from the program: GetStats");
  expect(await t.call("GetCatalogBuckets", { hideDeprecated: false })).toBe("from the program: GetCatalogBuckets");
  // Taken at once by a first render, it is not answered twice either.
  expect(t.ahead?.("GetCatalogBuckets", { hideDeprecated: true })).toEqual({ result: "buckets" });
  expect(t.ahead?.("GetCatalogBuckets", { hideDeprecated: true })).toBeUndefined();
  expect(await t.call("GetCatalogBuckets", { hideDeprecated: true })).toBe("from the program: GetCatalogBuckets");
  expect(p.asked.map(([m]) => m)).toEqual(["GetStats", "GetCatalogBuckets", "GetCatalogBuckets"]);
});

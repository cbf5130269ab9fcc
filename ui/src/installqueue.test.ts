import { describe, expect, test, vi } from "vitest";
import { InstallQueue, installTaskKey, type InstallRequest } from "./installqueue";

test.each([
  ["extras/Foo@1.2", "foo"],
  ["foo", "foo"],
  ["  main/Git  ", "git"],
  ["C:\\buckets\\mine\\Tool.json@2", "tool.json"],
  ["extras/foo@", "foo"],
  ["extras/", "extras/"],
  ["@1.0", "@1.0"],
])("task key of %j is %j", (ref, key) => {
  expect(installTaskKey(ref)).toBe(key);
});

// A program that admits up to four installs and lets the test end them.
function program() {
  const started: string[] = [];
  const settle = new Map<string, { ok(): void; refuse(text: string): void }>();
  const start = (req: InstallRequest) =>
    new Promise<void>((resolve, reject) => {
      started.push(req.ref);
      settle.set(req.ref, { ok: resolve, refuse: (text) => reject(new Error(text)) });
    });
  return { started, settle, start };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("install queue", () => {
  test("five at once: four run, the fifth starts when one ends", async () => {
    const p = program();
    const q = new InstallQueue(p.start, vi.fn());
    for (const ref of ["a", "b", "c", "d", "e"]) q.request({ ref });
    expect(p.started).toEqual(["a", "b", "c", "d"]);
    expect(q.waitingRefs).toEqual(["e"]);
    for (const ref of ["a", "b", "c", "d"]) p.settle.get(ref)?.ok();
    await flush();
    expect(p.started).toHaveLength(4); // admitted is not ended
    q.finished("main/c@1.0"); // events carry the resolved reference
    expect(p.started).toEqual(["a", "b", "c", "d", "e"]);
  });

  test("a refused request goes back to the front and is retried when an install ends", async () => {
    const p = program();
    const failed = vi.fn();
    const q = new InstallQueue(p.start, failed);
    q.request({ ref: "a" });
    q.request({ ref: "b" });
    q.request({ ref: "c" });
    q.request({ ref: "d" });
    // An install started elsewhere took the last place: "d" is refused and
    // goes back ahead of the later "e".
    p.settle.get("d")?.refuse("too many installs in progress (max 4)");
    q.request({ ref: "e" });
    await flush();
    expect(q.waitingRefs).toEqual(["d", "e"]);
    expect(failed).not.toHaveBeenCalled();
    q.finished("a");
    expect(p.started.slice(4)).toEqual(["d", "e"]);
  });

  test("another request for a package that is installing waits for it", () => {
    const p = program();
    const q = new InstallQueue(p.start, vi.fn());
    q.request({ ref: "extras/foo" });
    q.request({ ref: "Foo@2" });
    q.request({ ref: "bar" });
    expect(p.started).toEqual(["extras/foo", "bar"]);
    q.finished("extras/foo");
    expect(p.started).toEqual(["extras/foo", "bar", "Foo@2"]);
  });

  test("any other refusal is reported and frees the place", async () => {
    const p = program();
    const failed = vi.fn();
    const q = new InstallQueue(p.start, failed);
    for (const ref of ["a", "b", "c", "d", "e"]) q.request({ ref });
    p.settle.get("b")?.refuse('couldn\'t find manifest for "b"');
    await flush();
    expect(failed).toHaveBeenCalledWith({ ref: "b" }, expect.any(Error));
    expect(p.started).toEqual(["a", "b", "c", "d", "e"]);
    expect(q.runningCount).toBe(4);
  });
});

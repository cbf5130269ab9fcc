import { expect, test, vi } from "vitest";
import { Listeners } from "./transport";

test("start-up state reaches a listener that subscribes after it was sent", async () => {
  const l = new Listeners();
  l.emit("engine-error", "initialize engine: boom");
  l.emit("install:progress", { pct: 5 });
  const late = vi.fn();
  const progress = vi.fn();
  l.add("engine-error", late);
  l.add("install:progress", progress);
  await Promise.resolve();
  expect(late).toHaveBeenCalledWith("initialize engine: boom");
  // Ordinary events are not kept: a late listener gets only what follows.
  expect(progress).not.toHaveBeenCalled();
  l.emit("install:progress", { pct: 6 });
  expect(progress).toHaveBeenCalledWith({ pct: 6 });
});

test("a listener removed before the replay gets nothing", async () => {
  const l = new Listeners();
  l.emit("engine-ready", null);
  const fn = vi.fn();
  const off = l.add("engine-ready", fn);
  off();
  await Promise.resolve();
  expect(fn).not.toHaveBeenCalled();
});

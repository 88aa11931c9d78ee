import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InstallResult } from "../../src/bridge";
import {
  captionFor,
  clampPercent,
  playPreviewInstall,
  previewCustomerKey,
  previewPracticeName,
  previewStepKeys,
  routeInstallResult,
  stepLabels,
} from "../../src/install";
import type { ProgressEvent } from "../../src/state";

const kept = { practiceName: "From Code Check", tunnelHostname: "kept.example" };

describe("routeInstallResult", () => {
  it("sends an unprovisioned practice to its own screen without a key", () => {
    expect(routeInstallResult({ practiceName: "Result Name", unprovisioned: true, needsPaste: true }, kept)).toEqual([
      { type: "SET_PRACTICE", practiceName: "Result Name", tunnelHostname: "kept.example" },
      { type: "GO_TO", step: "unprovisioned" },
    ]);
  });

  it("keeps the earlier practice name when the result has none", () => {
    const actions = routeInstallResult({ practiceName: "", needsPaste: false, customerKey: "k", customerKeyLast4: "k" }, kept);
    expect(actions[0]).toEqual({ type: "SET_PRACTICE", practiceName: "From Code Check", tunnelHostname: "kept.example" });
  });

  const routes: [string, InstallResult, string][] = [
    ["needsPaste", { needsPaste: true, unprovisioned: false }, "customer_key"],
    ["key already working", { needsPaste: false, unprovisioned: false }, "done"],
    ["unprovisioned wins over needsPaste", { needsPaste: true, unprovisioned: true }, "unprovisioned"],
  ];
  it.each(routes)("%s", (_name, result, step) => {
    const actions = routeInstallResult({ ...result, customerKey: "abcdefgh1234", customerKeyLast4: "1234" }, kept);
    expect(actions.at(-1)).toEqual({ type: "GO_TO", step });
    if (step !== "unprovisioned") {
      expect(actions).toContainEqual({ type: "SET_CUSTOMER_KEY", customerKey: "abcdefgh1234", customerKeyLast4: "1234" });
    }
  });
});

describe("progress captions", () => {
  const ev = (step: string): ProgressEvent => ({ step, status: "running", message: "own text", percent: 1 });
  it("uses the label for known steps and the message otherwise", () => {
    expect(captionFor(ev("download"))).toBe("Downloading secure tunnel…");
    expect(captionFor(ev("save_config"))).toBe("Installing background service…");
    expect(captionFor(ev("complete"))).toBe("Connected");
    expect(captionFor(ev("something_new"))).toBe("own text");
    expect(captionFor(ev("toString"))).toBe("own text");
  });
  it("uses one U+2026 for every ellipsis", () => {
    for (const label of Object.values(stepLabels)) expect(label).not.toContain("...");
  });
  it("clamps percents to 0-100", () => {
    expect([-5, 0, 42, 100, 140, NaN, undefined].map(clampPercent)).toEqual([0, 0, 42, 100, 100, 0, 0]);
  });
});

describe("preview install", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("plays the 13 steps 600 ms apart, then a sample result one tick later", () => {
    const events: ProgressEvent[] = [];
    const results: InstallResult[] = [];
    playPreviewInstall("", (e) => events.push(e), (r) => results.push(r));
    vi.advanceTimersByTime(599);
    expect(events).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(events).toHaveLength(1);
    vi.advanceTimersByTime(600 * 12);
    expect(events.map((e) => e.step)).toEqual(previewStepKeys);
    expect(events.map((e) => e.percent)).toEqual([8, 15, 23, 31, 38, 46, 54, 62, 69, 77, 85, 92, 100]);
    expect(events.map((e) => e.status)).toEqual([...Array(12).fill("running"), "done"]);
    expect(events[4].message).toBe("Downloading secure tunnel…");
    expect(results).toHaveLength(0);
    vi.advanceTimersByTime(600);
    expect(results).toEqual([
      {
        practiceName: previewPracticeName,
        customerKey: previewCustomerKey,
        customerKeyLast4: previewCustomerKey.slice(-4),
        needsPaste: true,
        unprovisioned: false,
      },
    ]);
  });

  it("uses the practice name it was given and stops when told", () => {
    const results: InstallResult[] = [];
    const events: ProgressEvent[] = [];
    const stop = playPreviewInstall("Own Practice", (e) => events.push(e), (r) => results.push(r));
    vi.advanceTimersByTime(600 * 14);
    expect(results[0].practiceName).toBe("Own Practice");
    const events2: ProgressEvent[] = [];
    const stop2 = playPreviewInstall("", (e) => events2.push(e), () => {});
    vi.advanceTimersByTime(1300);
    stop2();
    vi.advanceTimersByTime(10_000);
    expect(events2).toHaveLength(2);
    stop();
  });
});

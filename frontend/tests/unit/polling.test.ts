import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keyCheckFailedText, startKeyPolling, waitedTooLongText, type KeyStatus } from "../../src/polling";

// A scripted ValidateCustomerKey: each call takes the next answer (true/false, or a rejection).
type Answer = boolean | { reject: unknown };

function harness(answers: Answer[]) {
  const calls: number[] = [];
  const statuses: KeyStatus[] = [];
  const errors: string[] = [];
  let done = 0;
  const check = () => {
    calls.push(Date.now());
    const a = answers.length ? answers.shift()! : false;
    return typeof a === "boolean" ? Promise.resolve(a) : Promise.reject(a.reject);
  };
  const cancel = startKeyPolling({
    check,
    onStatus: (s) => statuses.push(s),
    onDone: () => done++,
    onError: (m) => errors.push(m),
  });
  return { calls, statuses, errors, cancel, done: () => done };
}

// Lets the answer's promise settle without moving the clock.
const settle = () => vi.advanceTimersByTimeAsync(0);

describe("customer key polling", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
  });
  afterEach(() => vi.useRealTimers());

  it("checks at once, then 4 s after each answer", async () => {
    const h = harness([false, false, false]);
    expect(h.calls).toHaveLength(1);
    expect(h.statuses).toEqual(["checking"]);
    await settle();
    expect(h.statuses).toEqual(["checking", "waiting"]);
    await vi.advanceTimersByTimeAsync(3999);
    expect(h.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(h.calls).toHaveLength(3);
    h.cancel();
  });

  it("confirms, then moves on 800 ms later", async () => {
    const h = harness([false, true]);
    await settle();
    await vi.advanceTimersByTimeAsync(4000);
    expect(h.statuses.at(-1)).toBe("confirmed");
    await vi.advanceTimersByTimeAsync(799);
    expect(h.done()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.done()).toBe(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls).toHaveLength(2);
    expect(h.errors).toEqual([]);
  });

  it("leaving during the 800 ms pause keeps it from moving on", async () => {
    const h = harness([true]);
    await settle();
    h.cancel();
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.done()).toBe(0);
  });

  it("an answer that arrives after leaving changes nothing", async () => {
    let resolve!: (v: boolean) => void;
    const statuses: KeyStatus[] = [];
    const errors: string[] = [];
    let done = 0;
    const cancel = startKeyPolling({
      check: () => new Promise<boolean>((r) => (resolve = r)),
      onStatus: (s) => statuses.push(s),
      onDone: () => done++,
      onError: (m) => errors.push(m),
    });
    cancel();
    resolve(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(statuses).toEqual(["checking"]);
    expect(done).toBe(0);
    expect(errors).toEqual([]);
  });

  it("three failures in a row end with the third failure's message", async () => {
    const h = harness([{ reject: "first" }, { reject: "second" }, { reject: "key check: status 502" }]);
    await settle();
    expect(h.statuses.at(-1)).toBe("waiting");
    await vi.advanceTimersByTimeAsync(4000);
    expect(h.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(h.errors).toEqual(["key check: status 502"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls).toHaveLength(3);
  });

  it("a failure without text ends with the fixed message", async () => {
    const h = harness([{ reject: "" }, { reject: undefined }, { reject: "" }]);
    await vi.advanceTimersByTimeAsync(8000);
    expect(h.errors).toEqual([keyCheckFailedText]);
  });

  it("an answer in between starts the failure count again", async () => {
    const h = harness([{ reject: "a" }, { reject: "b" }, false, { reject: "c" }, { reject: "d" }, true]);
    await vi.advanceTimersByTimeAsync(4000 * 5);
    expect(h.errors).toEqual([]);
    expect(h.calls).toHaveLength(6);
    expect(h.statuses.at(-1)).toBe("confirmed");
  });

  it("a true answer after failures also resets the count", async () => {
    // Two failures, a confirmation: nothing is reported even though the count had reached two.
    const h = harness([{ reject: "a" }, { reject: "b" }, true]);
    await vi.advanceTimersByTimeAsync(8000 + 800);
    expect(h.errors).toEqual([]);
    expect(h.done()).toBe(1);
  });

  it("gives up once more than 28 minutes have passed since the start", async () => {
    const h = harness(Array(1000).fill(false));
    // 420 answers 4 s apart reach exactly 28 minutes: not yet more than the limit.
    await vi.advanceTimersByTimeAsync(1_680_000);
    expect(h.errors).toEqual([]);
    const before = h.calls.length;
    await vi.advanceTimersByTimeAsync(4000);
    expect(h.errors).toEqual([waitedTooLongText]);
    expect(h.calls.length).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls.length).toBe(before + 1);
  });

  it("the 28-minute rule also applies after a failure", async () => {
    const answers: Answer[] = [];
    for (let i = 0; i < 1000; i++) answers.push(i % 2 ? false : { reject: "flaky" });
    const h = harness(answers);
    await vi.advanceTimersByTimeAsync(1_680_000 + 8000);
    expect(h.errors).toEqual([waitedTooLongText]);
  });

  it("a check that throws counts as a failure", async () => {
    const errors: string[] = [];
    const cancel = startKeyPolling({
      check: () => {
        throw new Error("bridge gone");
      },
      onStatus: () => {},
      onDone: () => {},
      onError: (m) => errors.push(m),
    });
    await vi.advanceTimersByTimeAsync(8000);
    expect(errors).toEqual(["bridge gone"]);
    cancel();
  });
});

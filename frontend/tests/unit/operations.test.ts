import { describe, expect, it } from "vitest";
import { operationRunning, trackOperation } from "../../src/operations";

// Settles a promise from outside.
function pending<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("trackOperation", () => {
  it("counts an operation as running until its call returns, success or failure", async () => {
    expect(operationRunning()).toBe(false);
    const install = pending<string>();
    const uninstall = pending<void>();
    const tracked = trackOperation(install.promise);
    trackOperation(uninstall.promise).catch(() => {});
    expect(operationRunning()).toBe(true);

    install.resolve("done");
    expect(await tracked).toBe("done");
    await tick();
    expect(operationRunning()).toBe(true);

    uninstall.reject("failed");
    await tick();
    expect(operationRunning()).toBe(false);
  });

  it("hands back the same rejection", async () => {
    const failing = pending<void>();
    const tracked = trackOperation(failing.promise);
    failing.reject("sc.exe failed: exit status 5");
    await expect(tracked).rejects.toBe("sc.exe failed: exit status 5");
    await tick();
    expect(operationRunning()).toBe(false);
  });
});

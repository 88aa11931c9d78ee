// Whether the program is installing or uninstalling right now, from the page's point of view: from
// the call until its answer. An install reports its failure as an event before its call returns,
// while it is still undoing its changes, so an error screen is no sign that the work has ended.
import { useSyncExternalStore } from "react";

let running = 0;
const listeners = new Set<() => void>();

function changed(by: number): void {
  running += by;
  for (const l of listeners) l();
}

// Counts the operation as running until its promise settles; returns the same promise.
export function trackOperation<T>(operation: Promise<T>): Promise<T> {
  changed(1);
  operation.then(
    () => changed(-1),
    () => changed(-1),
  );
  return operation;
}

export function operationRunning(): boolean {
  return running > 0;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useOperationRunning(): boolean {
  return useSyncExternalStore(subscribe, operationRunning);
}

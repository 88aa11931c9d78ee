import { failureMessage } from "./errors";

// Checks with the program, over and over, whether the office has added the customer key in the
// EHR yet. Framework-free so the timing rules can be driven by fake timers.

export const pollPauseMs = 4000;
export const pollLimitMs = 1_680_000; // 28 minutes
export const confirmedPauseMs = 800;
export const maxConsecutiveFailures = 3;
export const waitedTooLongText =
  "We've been waiting a while for the customer key to be added in Open Dental. Please restart the installer to get a fresh setup code.";
export const keyCheckFailedText = "Unable to verify the customer key right now.";

export type KeyStatus = "checking" | "waiting" | "confirmed";

export interface PollHooks {
  check: () => Promise<boolean>;
  onStatus: (status: KeyStatus) => void;
  onDone: () => void;
  onError: (message: string) => void;
  now?: () => number;
}

// Starts at once; the returned function cancels: no further check, and an answer still on its way
// is dropped without touching anything.
export function startKeyPolling(hooks: PollHooks): () => void {
  const now = hooks.now ?? (() => Date.now());
  const start = now();
  let cancelled = false;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const waitOrGiveUp = () => {
    hooks.onStatus("waiting");
    if (now() - start > pollLimitMs) {
      cancelled = true;
      hooks.onError(waitedTooLongText);
      return;
    }
    timer = setTimeout(poll, pollPauseMs);
  };

  function poll() {
    if (cancelled) return;
    hooks.onStatus("checking");
    let answer: Promise<boolean>;
    try {
      answer = Promise.resolve(hooks.check());
    } catch (err) {
      answer = Promise.reject(err);
    }
    answer.then(
      (ok) => {
        if (cancelled) return;
        failures = 0;
        if (ok === true) {
          hooks.onStatus("confirmed");
          timer = setTimeout(() => {
            if (!cancelled) hooks.onDone();
          }, confirmedPauseMs);
          return;
        }
        waitOrGiveUp();
      },
      (err) => {
        if (cancelled) return;
        failures += 1;
        if (failures >= maxConsecutiveFailures) {
          cancelled = true;
          hooks.onError(failureMessage(err, keyCheckFailedText));
          return;
        }
        waitOrGiveUp();
      },
    );
  }

  poll();
  return () => {
    cancelled = true;
    clearTimeout(timer);
  };
}

import { useEffect, useState, type Dispatch, type ReactNode } from "react";
import { callBridge, notConnectedText, route } from "../bridge";
import { startKeyPolling, type KeyStatus } from "../polling";
import type { Action, WizardState } from "../state";
import { Body, Button, CopyBox, Heading, Spinner, SupportLink } from "../components/ui";
import { CheckIcon } from "../components/Icons";

// Without the program the key counts as added a little while after the screen shows, so the
// whole flow can be seen in a browser.
const previewConfirmAfterMs = 12_000;

export function CustomerKeyScreen({ state, dispatch }: { state: WizardState; dispatch: Dispatch<Action> }) {
  const [status, setStatus] = useState<KeyStatus>("checking");

  useEffect(() => {
    const shownAt = Date.now();
    if (route("ValidateCustomerKey").kind === "notConnected") {
      dispatch({ type: "SET_ERROR", message: notConnectedText, returnStep: "customer_key" });
      return;
    }
    return startKeyPolling({
      check: () => {
        const r = route("ValidateCustomerKey");
        if (r.kind === "bound") return callBridge<boolean>(r.fn);
        if (r.kind === "preview") return Promise.resolve(Date.now() - shownAt > previewConfirmAfterMs);
        return Promise.reject(notConnectedText);
      },
      onStatus: setStatus,
      onDone: () => dispatch({ type: "GO_TO", step: "done" }),
      onError: (message) => dispatch({ type: "SET_ERROR", message, returnStep: "customer_key" }),
    });
  }, [dispatch]);

  const steps: ReactNode[] = [
    <>
      Click <b className="font-semibold text-connect-ink">Setup</b> in the top menu
    </>,
    <>
      Click <b className="font-semibold text-connect-ink">Advanced Setup → API</b>
    </>,
    <>
      Click <b className="font-semibold text-connect-ink">Add Key</b>
    </>,
    <>Paste the key above and accept any license prompts</>,
    <>
      Click <b className="font-semibold text-connect-ink">OK</b> to save
    </>,
  ];

  return (
    <div className="flex flex-col gap-5">
      <div className="flex flex-col gap-2">
        <Heading>One Last Step</Heading>
        <Body>
          To finish connecting <b className="font-semibold text-connect-ink">{state.practiceName || "your office"}</b>, add
          the customer key below to Open Dental.
        </Body>
      </div>

      <CopyBox label="Your customer key" value={state.customerKey} />

      <div>
        <div className="mb-2 text-xs font-semibold text-connect-ink">In Open Dental</div>
        <ol className="flex flex-col gap-1.5">
          {steps.map((text, i) => (
            <li key={i} className="flex items-baseline gap-2.5 text-sm text-connect-muted">
              <span className="w-3 shrink-0 text-right font-semibold text-connect-teal">{i + 1}</span>
              <span>{text}</span>
            </li>
          ))}
        </ol>
      </div>

      {status === "confirmed" ? (
        <div className="flex animate-fade-in items-center gap-2.5 rounded-xl border border-success-border bg-success-bg px-4 py-3 text-sm font-semibold text-success-text">
          <CheckIcon size={18} className="shrink-0 text-success-icon" />
          Connected to Open Dental
        </div>
      ) : (
        <div className="flex items-center gap-2.5 rounded-xl bg-connect-mint px-4 py-3 text-sm text-connect-ink">
          <Spinner size={14} />
          {status === "checking" ? "Checking…" : "Waiting for the customer key to be added"}
        </div>
      )}

      <div className="flex min-h-[46px] items-center justify-between">
        <span className="text-xs text-connect-muted">
          Questions? <SupportLink />
        </span>
        {status === "confirmed" && (
          <Button autoFocus onClick={() => dispatch({ type: "GO_TO", step: "done" })}>
            Continue
          </Button>
        )}
      </div>
    </div>
  );
}

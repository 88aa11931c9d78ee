import { useEffect, useRef, type Dispatch } from "react";
import {
  callBridge,
  notConnectedText,
  openLogFolder,
  openSupportEmail,
  quitWindow,
  route,
  setupSubject,
  supportEmail,
} from "../bridge";
import { failureMessage, translateError } from "../errors";
import { trackOperation, useOperationRunning } from "../operations";
import type { Action, WizardState } from "../state";
import { Body, Button, CopyBox, Heading, IconCircle, InfoBox, Logo, Spinner, SupportLink } from "../components/ui";
import { CheckIcon, ExclamationCircleIcon, WarningIcon } from "../components/Icons";

type Props = { state: WizardState; dispatch: Dispatch<Action> };

const previewUninstallMs = 1500;
export const uninstallFailedText = "Uninstall failed";

export function WelcomeScreen({ dispatch }: Props) {
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <Logo size={64} radius={16} />
      <span className="rounded-full bg-connect-mint px-3 py-1 text-[11px] font-semibold uppercase tracking-wider text-connect-teal">
        ElvoDental Connect
      </span>
      <div className="flex flex-col gap-2">
        <Heading large>Connect Your Office in Minutes</Heading>
        <Body>This will securely link your office to ElvoDental. Setup takes about a minute.</Body>
      </div>
      <Button full autoFocus className="mt-2" onClick={() => dispatch({ type: "GO_TO", step: "code" })}>
        Get Started
      </Button>
    </div>
  );
}

export function UnprovisionedScreen({ state }: Props) {
  return (
    <div className="flex flex-col gap-5">
      <div className="flex flex-col items-center gap-4 text-center">
        <IconCircle size={56} className="bg-warning-soft text-warning-icon">
          <ExclamationCircleIcon size={28} />
        </IconCircle>
        <Heading>Almost Ready</Heading>
        <Body>
          Your ElvoDental account for <b className="font-semibold text-connect-ink">{state.practiceName || "your practice"}</b>{" "}
          isn't fully set up on our end yet. Our team needs to finish the last step before you can install.
        </Body>
      </div>
      <CopyBox label="Share this setup code with support" value={state.code} />
      <InfoBox>
        Email <b className="font-semibold">{supportEmail}</b> with the setup code above and we'll finish your account in
        minutes.
      </InfoBox>
      <div className="flex justify-end gap-3">
        <Button variant="secondary" onClick={quitWindow}>
          Close
        </Button>
        <Button autoFocus onClick={() => openSupportEmail(setupSubject)}>
          Email Support
        </Button>
      </div>
    </div>
  );
}

export function DoneScreen({ state }: Props) {
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <IconCircle size={64} className="bg-success-soft text-success-icon" fade>
        <CheckIcon size={32} />
      </IconCircle>
      <div className="flex flex-col gap-2">
        <Heading large>Connected!</Heading>
        <Body>
          <b className="font-semibold text-connect-ink">{state.practiceName || "Your office"}</b> is now securely connected
          to ElvoDental.
        </Body>
      </div>
      <div className="text-left">
        <InfoBox>
          The connection runs in the background and starts automatically when your computer turns on. You can safely
          close this window.
        </InfoBox>
      </div>
      <div className="flex w-full justify-center gap-3">
        <Button variant="secondary" onClick={openLogFolder}>
          View Logs
        </Button>
        <Button autoFocus onClick={quitWindow}>
          Close
        </Button>
      </div>
    </div>
  );
}

export function ErrorScreen({ state, dispatch }: Props) {
  // A failed install is still undoing its changes when its error shows; a new one must not start
  // beside it, so Try Again waits for the failed call to return.
  const running = useOperationRunning();
  const tryAgain = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!running) tryAgain.current?.focus();
  }, [running]);
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <IconCircle size={64} className="bg-danger-soft text-connect-coral">
        <ExclamationCircleIcon size={32} />
      </IconCircle>
      <Heading large>We couldn't complete setup</Heading>
      <div
        role="alert"
        className="w-full break-words rounded-xl border border-danger-border bg-danger-bg px-4 py-3 text-left text-sm leading-relaxed text-danger-text"
      >
        {translateError(state.error?.message)}
      </div>
      <Button
        ref={tryAgain}
        full
        disabled={running}
        onClick={() => dispatch({ type: "GO_TO", step: state.error?.returnStep || "welcome" })}
      >
        Try Again
      </Button>
      <div className="-mt-2 flex flex-col items-center gap-1">
        <Button variant="ghost" onClick={openLogFolder}>
          View Logs
        </Button>
        <SupportLink />
      </div>
    </div>
  );
}

export function UninstallConfirmScreen({ dispatch }: Props) {
  const uninstall = () => {
    const r = route("Uninstall");
    if (r.kind === "notConnected") {
      dispatch({ type: "SET_ERROR", message: notConnectedText, returnStep: "welcome" });
      return;
    }
    dispatch({ type: "GO_TO", step: "uninstalling" });
    const done: Promise<void> =
      r.kind === "bound"
        ? trackOperation(callBridge<void>(r.fn))
        : new Promise((resolve) => setTimeout(resolve, previewUninstallMs));
    done.then(
      () => dispatch({ type: "GO_TO", step: "uninstall_done" }),
      (err) => dispatch({ type: "SET_ERROR", message: failureMessage(err, uninstallFailedText), returnStep: "welcome" }),
    );
  };
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <IconCircle size={64} className="bg-warning-soft text-warning-icon">
        <WarningIcon size={30} />
      </IconCircle>
      <div className="flex flex-col gap-2">
        <Heading>Uninstall ElvoDental Connect?</Heading>
        <Body>This will remove the secure tunnel from this computer. Your EHR itself will not be affected.</Body>
      </div>
      <div className="flex w-full justify-center gap-3 pt-1">
        {/* Enter must not remove the connection by accident: the safe answer has the focus. */}
        <Button variant="secondary" autoFocus onClick={() => dispatch({ type: "GO_TO", step: "welcome" })}>
          Cancel
        </Button>
        <Button variant="danger" onClick={uninstall}>
          Uninstall
        </Button>
      </div>
    </div>
  );
}

export function UninstallingScreen(_: Props) {
  return (
    <div className="flex flex-col items-center gap-5 py-6 text-center">
      <Spinner size={40} />
      <div className="flex flex-col gap-2">
        <Heading>Removing...</Heading>
        <Body>Please wait while we remove the connection.</Body>
      </div>
    </div>
  );
}

export function UninstallDoneScreen(_: Props) {
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <IconCircle size={64} className="bg-success-soft text-success-icon">
        <CheckIcon size={32} />
      </IconCircle>
      <div className="flex flex-col gap-2">
        <Heading>Uninstalled</Heading>
        <Body>ElvoDental Connect has been removed from this computer.</Body>
      </div>
      <Button full autoFocus onClick={quitWindow}>
        Close
      </Button>
    </div>
  );
}

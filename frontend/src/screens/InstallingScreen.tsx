import { useEffect, useRef, useState, type Dispatch } from "react";
import { callBridge, notConnectedText, route, subscribe, unsubscribe, type InstallResult } from "../bridge";
import { failureMessage } from "../errors";
import {
  captionFor,
  clampPercent,
  initialCaption,
  installFailedText,
  playPreviewInstall,
  routeInstallResult,
} from "../install";
import { trackOperation } from "../operations";
import type { Action, ProgressEvent, WizardState } from "../state";
import { Body, Heading, Logo } from "../components/ui";

const progressEvent = "install:progress";

// The install in flight; its answers only count while it is the latest one. A retry starts a
// new install, and a late answer from an earlier one must not move the wizard.
let latestInstall = 0;

export function InstallingScreen({ state, dispatch }: { state: WizardState; dispatch: Dispatch<Action> }) {
  const [percent, setPercent] = useState(0);
  const [caption, setCaption] = useState(initialCaption);
  // What the result's routing needs, read when the result comes in rather than when it started.
  const kept = useRef(state);
  kept.current = state;

  useEffect(() => {
    const mine = ++latestInstall;
    let mounted = true;
    const reportError = (message: string) => {
      if (latestInstall !== mine) return;
      dispatch({ type: "SET_ERROR", message, returnStep: "installing" });
    };
    const onProgress = (event: ProgressEvent) => {
      if (!event || typeof event !== "object") return;
      if (mounted) {
        setPercent(clampPercent(event.percent));
        setCaption(captionFor(event));
      }
      if (event.status === "error") reportError(typeof event.message === "string" ? event.message : "");
    };
    const onResult = (result: InstallResult) => {
      if (latestInstall !== mine) return;
      for (const action of routeInstallResult(result, kept.current)) dispatch(action);
    };

    const { code, allowLocalAPI } = kept.current;
    const r = route("StartInstall");
    if (r.kind === "notConnected") {
      reportError(notConnectedText);
      return;
    }
    if (r.kind === "preview") {
      const stop = playPreviewInstall(kept.current.practiceName, onProgress, onResult);
      return () => {
        mounted = false;
        stop();
      };
    }
    subscribe(progressEvent, onProgress);
    trackOperation(callBridge<InstallResult>(r.fn, code, allowLocalAPI)).then(onResult, (err) =>
      reportError(failureMessage(err, installFailedText)),
    );
    return () => {
      mounted = false;
      unsubscribe(progressEvent);
    };
  }, [dispatch]);

  const name = state.practiceName || "your office";
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <Logo size={64} radius={16} />
      <div className="flex flex-col gap-2">
        <Heading>Connecting {name}</Heading>
        <Body>This will only take a minute. Please don't close this window.</Body>
      </div>
      <div className="w-full pt-2">
        <div
          className="h-3 w-full overflow-hidden rounded-full bg-neutral-track"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div
            className="h-full rounded-full bg-gradient-to-r from-connect-teal to-success transition-[width] duration-700 ease-out"
            style={{ width: `${percent}%` }}
          />
        </div>
        <p className="mt-3 text-xs text-connect-muted" data-testid="install-caption">
          {caption}
        </p>
      </div>
    </div>
  );
}

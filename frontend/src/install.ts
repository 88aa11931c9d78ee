// The install as the installing screen drives it: progress captions, where a finished install
// leads, and the stand-in install played when the page runs without the program.
import type { InstallResult } from "./bridge";
import type { Action, ProgressEvent } from "./state";

export const stepLabels: Record<string, string> = {
  preflight: "Getting ready…",
  resolve: "Verifying setup code…",
  customer_key_check: "Checking your account…",
  harvest: "Connecting to your office…",
  download: "Downloading secure tunnel…",
  service_install: "Setting up secure connection…",
  service_start: "Starting secure connection…",
  activate: "Activating your account…",
  install_managed_binary: "Installing background service…",
  save_config: "Installing background service…",
  daemon_install: "Installing background service…",
  daemon_start: "Starting background service…",
  complete: "Connected",
};

export const previewStepKeys = Object.keys(stepLabels);
export const initialCaption = "Getting ready…";
export const installFailedText = "Installation failed";

export function captionFor(event: ProgressEvent): string {
  return Object.prototype.hasOwnProperty.call(stepLabels, event.step) ? stepLabels[event.step] : event.message;
}

export function clampPercent(percent: unknown): number {
  const n = typeof percent === "number" && Number.isFinite(percent) ? percent : 0;
  return Math.min(100, Math.max(0, n));
}

// The actions that follow a finished install, in order.
export function routeInstallResult(
  result: InstallResult | null | undefined,
  state: { practiceName: string; tunnelHostname: string },
): Action[] {
  const r = result ?? {};
  const practiceName = r.practiceName ? r.practiceName : state.practiceName;
  const setPractice: Action = { type: "SET_PRACTICE", practiceName, tunnelHostname: state.tunnelHostname };
  if (r.unprovisioned) return [setPractice, { type: "GO_TO", step: "unprovisioned" }];
  const key = r.customerKey ?? "";
  return [
    setPractice,
    { type: "SET_CUSTOMER_KEY", customerKey: key, customerKeyLast4: r.customerKeyLast4 ?? "" },
    { type: "GO_TO", step: r.needsPaste ? "customer_key" : "done" },
  ];
}

export const previewPracticeName = "Maple Grove Dental";
export const previewTunnelHostname = "maple-grove.tunnel.elvodental.com";
export const previewCustomerKey = "Xk4pR9vTq2mW7sLd";
export const previewTickMs = 600;

// Plays the install's steps one tick apart, then resolves with a sample result one tick after the
// last. Returns a function that stops it.
export function playPreviewInstall(
  practiceName: string,
  onEvent: (e: ProgressEvent) => void,
  onResult: (r: InstallResult) => void,
): () => void {
  const n = previewStepKeys.length;
  let i = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = () => {
    if (i < n) {
      const step = previewStepKeys[i];
      i += 1;
      onEvent({
        step,
        status: i === n ? "done" : "running",
        message: stepLabels[step],
        percent: Math.round((i / n) * 100),
      });
      timer = setTimeout(tick, previewTickMs);
      return;
    }
    onResult({
      practiceName: practiceName || previewPracticeName,
      customerKey: previewCustomerKey,
      customerKeyLast4: previewCustomerKey.slice(-4),
      needsPaste: true,
      unprovisioned: false,
    });
  };
  timer = setTimeout(tick, previewTickMs);
  return () => clearTimeout(timer);
}

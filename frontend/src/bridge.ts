// Access to the program (the bound App methods) and to the window shell. Every method is looked up
// at the moment it is used. The page also runs on its own (the development server, the page's
// browser tests), where nothing is bound and each screen falls back to a preview of its own. In the
// program's window a missing method is a fault, never a preview: the window marks the page it
// serves, and there a missing method is reported as such.
import type { ProgressEvent } from "./state";

declare const __SUPPORT_EMAIL__: string;

export const supportEmail: string = __SUPPORT_EMAIL__;
export const supportSubject = "ElvoDental%20Connect%20Support";
export const setupSubject = "ElvoDental%20Connect%20Setup";

export interface CodeValidationResult {
  practiceName: string;
  tunnelHostname: string;
}

export interface InstallResult {
  practiceName?: string;
  customerKey?: string;
  customerKeyLast4?: string;
  needsPaste?: boolean;
  unprovisioned?: boolean;
}

export type MethodName =
  | "ValidateCode"
  | "StartInstall"
  | "ValidateCustomerKey"
  | "Uninstall"
  | "OpenLogFolder"
  | "OpenSupportEmail";

type AnyFn = (...args: unknown[]) => unknown;

interface ShellApi {
  on?: (name: string, cb: (payload: unknown) => void) => void;
  off?: (name: string) => void;
  quit?: () => void;
}

export const notConnectedText = "The setup program is not connected to this window";

// The program's window serves the page with this mark in its head.
export function inProgramWindow(): boolean {
  try {
    return document.querySelector('meta[name="elvo-window"]') !== null;
  } catch {
    return false;
  }
}

// The page opened on its own, outside the program's window and without any bridge.
export function isPreview(): boolean {
  if (inProgramWindow()) return false;
  try {
    return (window as unknown as { backend?: unknown }).backend === undefined;
  } catch {
    return true;
  }
}

// How a call goes: to the program, to the page's own preview, or nowhere (the program's window
// without its bridge, which the screens report as an error).
export type Route = { kind: "bound"; fn: AnyFn } | { kind: "preview" } | { kind: "notConnected" };

export function route(name: MethodName): Route {
  const fn = bridgeMethod(name);
  if (fn) return { kind: "bound", fn };
  return inProgramWindow() ? { kind: "notConnected" } : { kind: "preview" };
}

// Set by the wizard: shows the not-connected error for controls that have no screen logic of their
// own (View Logs, Contact Support, Close).
let reportNotConnected: () => void = () => {};
export function onNotConnected(report: () => void): void {
  reportNotConnected = report;
}

// The bound method, or undefined when it is missing or even looking at it throws.
export function bridgeMethod(name: MethodName): AnyFn | undefined {
  try {
    const app = (window as unknown as { backend?: { App?: Record<string, unknown> } }).backend?.App;
    const fn = app?.[name];
    return typeof fn === "function" ? (fn as AnyFn) : undefined;
  } catch {
    return undefined;
  }
}

// Calls a bound method; a synchronous throw becomes a rejection like any other failure.
export function callBridge<T>(fn: AnyFn, ...args: unknown[]): Promise<T> {
  try {
    return Promise.resolve(fn(...args) as T);
  } catch (err) {
    return Promise.reject(err);
  }
}

function shellOperation<K extends keyof ShellApi>(name: K): ShellApi[K] | undefined {
  try {
    const shell = (window as unknown as { shell?: ShellApi }).shell;
    const op = shell?.[name];
    return typeof op === "function" ? op : undefined;
  } catch {
    return undefined;
  }
}

export function subscribe(name: string, cb: (payload: ProgressEvent) => void): void {
  const on = shellOperation("on");
  if (on) on(name, cb as (payload: unknown) => void);
}

export function unsubscribe(name: string): void {
  const off = shellOperation("off");
  if (off) off(name);
}

// Closes the window; outside the shell the Close buttons do nothing.
export function quitWindow(): void {
  const quit = shellOperation("quit");
  if (quit) quit();
  else if (inProgramWindow()) reportNotConnected();
}

export function openLogFolder(): void {
  const r = route("OpenLogFolder");
  if (r.kind === "notConnected") reportNotConnected();
  if (r.kind !== "bound") return;
  // A failure to start the file manager has nowhere useful to go on these screens.
  callBridge<void>(r.fn).catch(() => {});
}

function openMail(subject: string): void {
  window.open(`mailto:${supportEmail}?subject=${subject}`, "_blank");
}

// "Contact Support" links, and "Email Support" with its own subject when the program cannot help.
export function openSupportEmail(fallbackSubject: string = supportSubject): void {
  const r = route("OpenSupportEmail");
  if (r.kind === "notConnected") return reportNotConnected();
  if (r.kind === "preview") return openMail(fallbackSubject);
  callBridge<void>(r.fn).catch(() => {});
}

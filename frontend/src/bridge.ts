// Access to the program (the bound App methods) and to the window shell. Every method is looked up
// at the moment it is used: the page also runs on its own (a browser preview, where nothing is
// bound), and then each screen falls back to a stand-in behaviour of its own.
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
}

export function openLogFolder(): void {
  const fn = bridgeMethod("OpenLogFolder");
  if (!fn) return;
  // A failure to start the file manager has nowhere useful to go on these screens.
  callBridge<void>(fn).catch(() => {});
}

function openMail(subject: string): void {
  window.open(`mailto:${supportEmail}?subject=${subject}`, "_blank");
}

// "Contact Support" links, and "Email Support" with its own subject when the program cannot help.
export function openSupportEmail(fallbackSubject: string = supportSubject): void {
  const fn = bridgeMethod("OpenSupportEmail");
  if (!fn) {
    openMail(fallbackSubject);
    return;
  }
  callBridge<void>(fn).catch(() => {});
}

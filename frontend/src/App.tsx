import { useEffect, useReducer, useRef, useState, type ReactNode } from "react";
import { isPreview, notConnectedText, onNotConnected, openLogFolder } from "./bridge";
import { GearIcon, WarningIcon } from "./components/Icons";
import { useOperationRunning } from "./operations";
import { Logo, StepIndicator } from "./components/ui";
import { CodeScreen } from "./screens/CodeScreen";
import { CustomerKeyScreen } from "./screens/CustomerKeyScreen";
import { InstallingScreen } from "./screens/InstallingScreen";
import {
  DoneScreen,
  ErrorScreen,
  UninstallConfirmScreen,
  UninstallDoneScreen,
  UninstallingScreen,
  UnprovisionedScreen,
  WelcomeScreen,
} from "./screens/Screens";
import { initialState, reducer } from "./state";

export const closeNoticeTitle = "Setup is still running…";
export const closeNoticeText =
  "If you close this window, setup still finishes, or undoes what it has done, before the program ends. Keep the window open to see the outcome.";

export function App() {
  const [state, dispatch] = useReducer(reducer, initialState);
  const [menuOpen, setMenuOpen] = useState(false);
  const [preview] = useState(isPreview);
  const props = { state, dispatch };

  // In the program's window without its bridge, View Logs, Contact Support and Close report that
  // instead of doing nothing; Try Again comes back to where the administrator was.
  const current = useRef(state);
  current.current = state;
  useEffect(() => {
    onNotConnected(() => {
      const s = current.current;
      const returnStep = s.step === "error" ? s.error?.returnStep || "welcome" : s.step;
      dispatch({ type: "SET_ERROR", message: notConnectedText, returnStep });
    });
  }, []);

  // Closing the window while the program installs or uninstalls asks first. A browser shows only
  // its own words in that question, so the page says what closing means beside it.
  const running = useOperationRunning();
  const [closeTried, setCloseTried] = useState(false);
  useEffect(() => {
    if (!running) {
      setCloseTried(false);
      return;
    }
    const ask = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
      setCloseTried(true);
    };
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [running]);

  // The settings menu: Escape closes it and gives the focus back to the gear.
  const gear = useRef<HTMLButtonElement>(null);
  const firstItem = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    firstItem.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      setMenuOpen(false);
      gear.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menuOpen]);

  let screen: ReactNode;
  switch (state.step) {
    case "code":
      screen = <CodeScreen dispatch={dispatch} />;
      break;
    case "installing":
      screen = <InstallingScreen {...props} />;
      break;
    case "customer_key":
      screen = <CustomerKeyScreen {...props} />;
      break;
    case "unprovisioned":
      screen = <UnprovisionedScreen {...props} />;
      break;
    case "done":
      screen = <DoneScreen {...props} />;
      break;
    case "error":
      screen = <ErrorScreen {...props} />;
      break;
    case "uninstall_confirm":
      screen = <UninstallConfirmScreen {...props} />;
      break;
    case "uninstalling":
      screen = <UninstallingScreen {...props} />;
      break;
    case "uninstall_done":
      screen = <UninstallDoneScreen {...props} />;
      break;
    default:
      screen = <WelcomeScreen {...props} />;
  }

  const onWelcome = state.step === "welcome";
  return (
    <div className="flex h-full flex-col items-center gap-4 p-6">
      {/* As high as the gear, so that the card stays where it is on screens without it. */}
      <header className="flex h-7 w-full max-w-[448px] shrink-0 items-center justify-between">
        <div className="flex items-center gap-2">
          <Logo size={24} radius={8} />
          <span className="text-xs font-semibold uppercase tracking-wider text-connect-muted">ElvoDental Connect</span>
          {preview && (
            <span
              data-testid="preview-mark"
              className="rounded-full border border-connect-border px-2 py-0.5 text-[10px] font-semibold uppercase tracking-wider text-connect-muted"
            >
              Preview
            </span>
          )}
        </div>
        <div className="flex items-center gap-3">
          <StepIndicator step={state.step} />
          {onWelcome && (
            <button
              ref={gear}
              type="button"
              title="Settings"
              aria-label="Settings"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((open) => !open)}
              className="no-drag flex h-7 w-7 items-center justify-center rounded-lg text-connect-muted transition-colors hover:bg-neutral-track hover:text-connect-ink focus:outline-none focus-visible:ring-2 focus-visible:ring-connect-teal"
            >
              <GearIcon size={16} />
            </button>
          )}
        </div>
      </header>

      <main className="no-drag min-h-0 w-full max-w-[448px] flex-1 overflow-y-auto rounded-2xl border border-connect-border bg-white shadow-sm">
        <div className="animate-card-in p-8">
          {running && closeTried && (
            <div
              role="status"
              className="mb-5 flex animate-fade-in gap-2.5 rounded-xl bg-warning-soft px-4 py-3 text-left text-sm leading-relaxed text-connect-ink"
            >
              <WarningIcon size={18} className="mt-0.5 shrink-0 text-warning-icon" />
              <div>
                <div className="font-semibold">{closeNoticeTitle}</div>
                {closeNoticeText}
              </div>
            </div>
          )}
          {screen}
        </div>
      </main>

      {onWelcome && menuOpen && (
        <>
          <div className="no-drag fixed inset-0 z-10" data-testid="menu-backdrop" onClick={() => setMenuOpen(false)} />
          <div
            role="menu"
            className="no-drag fixed right-16 top-14 z-20 w-48 animate-fade-in overflow-hidden rounded-xl border border-connect-border bg-white p-1 shadow-lg"
          >
            <button
              ref={firstItem}
              type="button"
              role="menuitem"
              className="w-full rounded-lg px-3 py-2 text-left text-sm font-medium text-danger-strong hover:bg-neutral-hover focus:outline-none focus-visible:bg-neutral-hover focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-connect-teal"
              onClick={() => {
                setMenuOpen(false);
                dispatch({ type: "GO_TO", step: "uninstall_confirm" });
              }}
            >
              Uninstall
            </button>
            <button
              type="button"
              role="menuitem"
              className="w-full rounded-lg px-3 py-2 text-left text-sm font-medium text-connect-ink hover:bg-neutral-hover focus:outline-none focus-visible:bg-neutral-hover focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-connect-teal"
              onClick={() => {
                setMenuOpen(false);
                openLogFolder();
              }}
            >
              View Logs
            </button>
          </div>
        </>
      )}
    </div>
  );
}

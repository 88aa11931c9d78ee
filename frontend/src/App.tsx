import { useReducer, useState, type ReactNode } from "react";
import { openLogFolder } from "./bridge";
import { GearIcon } from "./components/Icons";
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

export function App() {
  const [state, dispatch] = useReducer(reducer, initialState);
  const [menuOpen, setMenuOpen] = useState(false);
  const props = { state, dispatch };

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
      <header className="flex w-full max-w-[448px] shrink-0 items-center justify-between">
        <div className="flex items-center gap-2">
          <Logo size={24} radius={8} />
          <span className="text-xs font-semibold uppercase tracking-wider text-connect-muted">ElvoDental Connect</span>
        </div>
        <div className="flex items-center gap-3">
          <StepIndicator step={state.step} />
          {onWelcome && (
            <button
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
        <div className="animate-card-in p-8">{screen}</div>
      </main>

      {onWelcome && menuOpen && (
        <>
          <div className="no-drag fixed inset-0 z-10" data-testid="menu-backdrop" onClick={() => setMenuOpen(false)} />
          <div
            role="menu"
            className="no-drag fixed right-16 top-14 z-20 w-48 animate-fade-in overflow-hidden rounded-xl border border-connect-border bg-white p-1 shadow-lg"
          >
            <button
              type="button"
              role="menuitem"
              className="w-full rounded-lg px-3 py-2 text-left text-sm font-medium text-danger-strong hover:bg-neutral-hover focus:outline-none focus-visible:bg-neutral-hover"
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
              className="w-full rounded-lg px-3 py-2 text-left text-sm font-medium text-connect-ink hover:bg-neutral-hover focus:outline-none focus-visible:bg-neutral-hover"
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

// The wizard's one state record and the only ways it changes. Kept free of React so the rules can
// be checked on their own.

export type Step =
  | "welcome"
  | "code"
  | "installing"
  | "customer_key"
  | "done"
  | "unprovisioned"
  | "error"
  | "uninstall_confirm"
  | "uninstalling"
  | "uninstall_done";

export interface ProgressEvent {
  step: string;
  status: string;
  message: string;
  percent: number;
}

export interface WizardError {
  message: string;
  returnStep: string;
}

export interface WizardState {
  step: string;
  code: string;
  practiceName: string;
  tunnelHostname: string;
  allowLocalAPI: boolean;
  installProgress: ProgressEvent[];
  customerKey: string;
  customerKeyLast4: string;
  error: WizardError | null;
}

export const initialState: WizardState = Object.freeze({
  step: "welcome",
  code: "",
  practiceName: "",
  tunnelHostname: "",
  allowLocalAPI: false,
  installProgress: Object.freeze([]) as unknown as ProgressEvent[],
  customerKey: "",
  customerKeyLast4: "",
  error: null,
}) as WizardState;

export type Action =
  | { type: "GO_TO"; step: string }
  | { type: "SET_CODE"; code: string }
  | { type: "SET_PRACTICE"; practiceName: string; tunnelHostname: string }
  | { type: "ADD_INSTALL_PROGRESS"; event: ProgressEvent }
  | { type: "SET_ALLOW_LOCAL_API"; allow: boolean }
  | { type: "SET_CUSTOMER_KEY"; customerKey: string; customerKeyLast4: string }
  | { type: "SET_ERROR"; message: string; returnStep: string }
  | { type: "CLEAR_ERROR" }
  | { type: "RESET" };

// The order of the dots in the step indicator; screens outside it show no indicator.
export const indicatorSteps: readonly string[] = ["welcome", "code", "installing", "customer_key", "done"];

export function reducer(state: WizardState, action: Action | { type: string }): WizardState {
  const a = action as Action;
  switch (a.type) {
    case "GO_TO":
      return { ...state, step: a.step, error: null };
    case "SET_CODE":
      return { ...state, code: a.code };
    case "SET_PRACTICE":
      return { ...state, practiceName: a.practiceName, tunnelHostname: a.tunnelHostname };
    case "ADD_INSTALL_PROGRESS":
      return { ...state, installProgress: [...state.installProgress, a.event] };
    case "SET_ALLOW_LOCAL_API":
      return { ...state, allowLocalAPI: a.allow };
    case "SET_CUSTOMER_KEY":
      return { ...state, customerKey: a.customerKey, customerKeyLast4: a.customerKeyLast4 };
    case "SET_ERROR":
      return { ...state, step: "error", error: { message: a.message, returnStep: a.returnStep } };
    case "CLEAR_ERROR":
      return { ...state, error: null };
    case "RESET":
      return { ...initialState, installProgress: [] };
    default:
      return state;
  }
}

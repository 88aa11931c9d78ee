import { describe, expect, it } from "vitest";
import { initialState, reducer, type Action, type WizardState } from "../../src/state";

const busy: WizardState = {
  ...initialState,
  step: "customer_key",
  code: "ELVO-MAPL-9F05C2B4",
  practiceName: "Maple",
  tunnelHostname: "maple.example",
  customerKey: "KEY1234",
  customerKeyLast4: "1234",
  error: { message: "boom", returnStep: "installing" },
};

describe("reducer", () => {
  const cases: { name: string; from: WizardState; action: Action | { type: string }; expect: Partial<WizardState> }[] = [
    { name: "GO_TO moves and clears the error", from: busy, action: { type: "GO_TO", step: "done" }, expect: { step: "done", error: null, code: busy.code } },
    { name: "SET_CODE", from: initialState, action: { type: "SET_CODE", code: "ABCD-EFGH-IJKL" }, expect: { code: "ABCD-EFGH-IJKL", step: "welcome" } },
    {
      name: "SET_PRACTICE sets both",
      from: initialState,
      action: { type: "SET_PRACTICE", practiceName: "P", tunnelHostname: "h.example" },
      expect: { practiceName: "P", tunnelHostname: "h.example" },
    },
    { name: "SET_ALLOW_LOCAL_API", from: initialState, action: { type: "SET_ALLOW_LOCAL_API", allow: true }, expect: { allowLocalAPI: true } },
    {
      name: "SET_CUSTOMER_KEY sets both",
      from: initialState,
      action: { type: "SET_CUSTOMER_KEY", customerKey: "abcdWXYZ", customerKeyLast4: "WXYZ" },
      expect: { customerKey: "abcdWXYZ", customerKeyLast4: "WXYZ" },
    },
    {
      name: "SET_ERROR shows the error screen with its return step",
      from: busy,
      action: { type: "SET_ERROR", message: "resolve failed: x", returnStep: "customer_key" },
      expect: { step: "error", error: { message: "resolve failed: x", returnStep: "customer_key" }, practiceName: "Maple" },
    },
    { name: "CLEAR_ERROR keeps the step", from: busy, action: { type: "CLEAR_ERROR" }, expect: { error: null, step: "customer_key" } },
    { name: "RESET restores every initial value", from: busy, action: { type: "RESET" }, expect: { ...initialState } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const before = JSON.stringify(c.from);
      const next = reducer(c.from, c.action);
      expect(next).toMatchObject(c.expect);
      expect(next).not.toBe(c.from);
      // The old record is never modified.
      expect(JSON.stringify(c.from)).toBe(before);
    });
  }

  it("appends progress events without touching the earlier list", () => {
    const e1 = { step: "preflight", status: "running", message: "m", percent: 5 };
    const e2 = { step: "resolve", status: "done", message: "n", percent: 10 };
    const s1 = reducer(initialState, { type: "ADD_INSTALL_PROGRESS", event: e1 });
    const s2 = reducer(s1, { type: "ADD_INSTALL_PROGRESS", event: e2 });
    expect(initialState.installProgress).toEqual([]);
    expect(s1.installProgress).toEqual([e1]);
    expect(s2.installProgress).toEqual([e1, e2]);
  });

  it("RESET gives a list that later actions can extend without touching the initial record", () => {
    const reset = reducer(busy, { type: "RESET" });
    reducer(reset, { type: "ADD_INSTALL_PROGRESS", event: { step: "x", status: "running", message: "", percent: 1 } });
    expect(initialState.installProgress).toEqual([]);
  });

  it("returns the same record for an unknown action", () => {
    expect(reducer(busy, { type: "SOMETHING_ELSE" })).toBe(busy);
  });
});

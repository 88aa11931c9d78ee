import { useEffect, useLayoutEffect, useRef, useState, type Dispatch } from "react";
import { callBridge, notConnectedText, route, type CodeValidationResult } from "../bridge";
import { failureMessage } from "../errors";
import { caretAfterFormat, codeFieldMaxLength, formatCode, minCheckableCodeLength } from "../format";
import { previewPracticeName, previewTunnelHostname } from "../install";
import type { Action } from "../state";
import { Body, Button, Heading, Spinner } from "../components/ui";
import { BuildingIcon, CheckIcon } from "../components/Icons";

type Check = "idle" | "checking" | "valid" | "failed";

export const codeCheckFailedText = "Unable to verify setup code. Check your connection and try again.";

export function CodeScreen({ dispatch }: { dispatch: Dispatch<Action> }) {
  const [code, setCode] = useState("");
  const [check, setCheck] = useState<Check>("idle");
  const [message, setMessage] = useState("");
  const [answer, setAnswer] = useState<CodeValidationResult>({ practiceName: "", tunnelHostname: "" });
  // Each edit starts a new round; an answer for a code that has since been edited is stale and
  // must not mark the new text as checked.
  const round = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  // Where the cursor goes once the formatted code is in the field; a render follows every edit,
  // also one that leaves the formatted code as it was, so the cursor is put back each time.
  const caret = useRef<number | null>(null);
  const [edits, setEdits] = useState(0);

  useEffect(() => {
    input.current?.focus();
  }, []);

  useLayoutEffect(() => {
    const field = input.current;
    if (field && caret.current !== null && document.activeElement === field) {
      field.setSelectionRange(caret.current, caret.current);
    }
    caret.current = null;
  }, [edits]);

  const onChange = (raw: string, cursor: number | null) => {
    round.current += 1;
    const formatted = formatCode(raw);
    caret.current = cursor === null ? formatted.length : caretAfterFormat(raw, cursor);
    setCode(formatted);
    setEdits((n) => n + 1);
    setCheck("idle");
    setMessage("");
  };

  const verify = () => {
    if (code.length < minCheckableCodeLength || check === "checking") return;
    const r = route("ValidateCode");
    if (r.kind === "notConnected") {
      dispatch({ type: "SET_ERROR", message: notConnectedText, returnStep: "code" });
      return;
    }
    const mine = ++round.current;
    setCheck("checking");
    setMessage("");
    const answer: Promise<CodeValidationResult> =
      r.kind === "bound"
        ? callBridge<CodeValidationResult>(r.fn, code)
        : Promise.resolve({ practiceName: previewPracticeName, tunnelHostname: previewTunnelHostname });
    answer.then(
      (res) => {
        if (round.current !== mine) return;
        setAnswer({ practiceName: res?.practiceName ?? "", tunnelHostname: res?.tunnelHostname ?? "" });
        setCheck("valid");
      },
      (err) => {
        if (round.current !== mine) return;
        setCheck("failed");
        setMessage(failureMessage(err, codeCheckFailedText));
      },
    );
  };

  const proceed = () => {
    dispatch({ type: "SET_CODE", code });
    dispatch({ type: "SET_PRACTICE", practiceName: answer.practiceName, tunnelHostname: answer.tunnelHostname });
    dispatch({ type: "GO_TO", step: "installing" });
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    if (check === "valid") proceed();
    else verify();
  };

  const fieldLook =
    check === "valid"
      ? "border-success bg-success-bg/50"
      : check === "failed"
        ? "border-connect-coral bg-danger-bg/50"
        : "border-connect-border bg-white focus:border-connect-teal";

  return (
    <div className="flex flex-col gap-5">
      <div className="flex flex-col gap-2">
        <Heading>Enter Your Setup Code</Heading>
        <Body>
          Your office manager or ElvoDental team provided a code like{" "}
          <span className="whitespace-nowrap font-mono text-connect-ink">ELVO-MAPL-9f05c2b4</span>
        </Body>
      </div>

      <div className="relative">
        <input
          ref={input}
          type="text"
          aria-label="Setup code"
          value={code}
          maxLength={codeFieldMaxLength}
          placeholder="ELVO-XXXX-XXXXXXXX"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="characters"
          spellCheck={false}
          onChange={(e) => onChange(e.target.value, e.target.selectionStart)}
          onKeyDown={onKeyDown}
          className={
            "w-full rounded-xl border-2 px-10 py-3 text-center font-mono text-lg tracking-[0.12em] text-connect-ink " +
            "outline-none transition-colors placeholder:text-connect-muted/50 focus:ring-2 focus:ring-connect-teal/20 " +
            fieldLook
          }
        />
        <span className="pointer-events-none absolute inset-y-0 right-3 flex items-center">
          {check === "checking" && <Spinner size={16} />}
          {check === "valid" && <CheckIcon size={20} className="text-success-check" />}
        </span>
      </div>

      {check === "valid" && answer.practiceName !== "" && (
        <div className="flex animate-fade-in items-center gap-2.5 rounded-xl border border-success-border bg-success-bg px-4 py-3 text-sm font-semibold text-success-text">
          <BuildingIcon size={18} className="shrink-0" />
          <span className="min-w-0 break-words">{answer.practiceName}</span>
        </div>
      )}
      {check === "failed" && (
        <div role="alert" className="rounded-xl border border-danger-border bg-danger-bg px-4 py-3 text-sm text-danger-text">
          {message}
        </div>
      )}

      <div className="flex items-center justify-between pt-1">
        <Button variant="ghost" onClick={() => dispatch({ type: "GO_TO", step: "welcome" })}>
          Back
        </Button>
        {check === "valid" ? (
          <Button onClick={proceed}>Continue</Button>
        ) : (
          <Button onClick={verify} disabled={check === "checking" || code.length < minCheckableCodeLength}>
            {check === "checking" ? "Verifying..." : "Verify Code"}
          </Button>
        )}
      </div>
    </div>
  );
}

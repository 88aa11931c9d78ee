import { forwardRef, useEffect, useRef, useState, type ButtonHTMLAttributes, type ReactNode } from "react";
import logoUrl from "../assets/logo.png";
import { openSupportEmail } from "../bridge";
import { indicatorSteps } from "../state";

type Variant = "primary" | "secondary" | "danger" | "ghost";

const variants: Record<Variant, string> = {
  primary: "bg-connect-teal text-white hover:bg-connect-teal-strong",
  secondary: "bg-white text-connect-ink border border-connect-border hover:bg-connect-mint",
  danger: "bg-connect-coral text-white hover:bg-danger-strong",
  ghost: "text-connect-muted hover:text-connect-ink hover:bg-neutral-hover",
};

type ButtonProps = { variant?: Variant; full?: boolean } & ButtonHTMLAttributes<HTMLButtonElement>;

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "primary", full = false, className = "", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type="button"
      className={
        "rounded-xl px-6 py-3 text-sm font-semibold leading-5 transition-colors " +
        "focus:outline-none focus-visible:ring-2 focus-visible:ring-connect-teal focus-visible:ring-offset-2 " +
        "disabled:cursor-not-allowed disabled:opacity-50 " +
        variants[variant] +
        (variant !== "secondary" ? " border border-transparent" : "") +
        (full ? " w-full" : "") +
        (className ? " " + className : "")
      }
      {...rest}
    />
  );
});

export function SupportLink() {
  return (
    <button
      type="button"
      onClick={() => openSupportEmail()}
      className="rounded text-xs text-connect-muted underline underline-offset-2 hover:text-connect-teal focus:outline-none focus-visible:ring-2 focus-visible:ring-connect-teal"
    >
      Contact Support
    </button>
  );
}

export function Logo({ size, radius }: { size: number; radius: number }) {
  return (
    <img
      src={logoUrl}
      alt=""
      width={size}
      height={size}
      draggable={false}
      style={{ width: size, height: size, borderRadius: radius }}
    />
  );
}

export function Heading({ children, large = false }: { children: ReactNode; large?: boolean }) {
  return (
    <h1 className={"font-connect-display font-semibold leading-tight text-connect-ink " + (large ? "text-2xl" : "text-xl")}>
      {children}
    </h1>
  );
}

export function Body({ children, className = "" }: { children: ReactNode; className?: string }) {
  return <p className={"text-sm leading-relaxed text-connect-muted " + className}>{children}</p>;
}

export function Spinner({ size = 16, className = "" }: { size?: number; className?: string }) {
  const border = size >= 32 ? 3 : 2;
  return (
    <span
      role="status"
      aria-label="Loading"
      className={"inline-block shrink-0 animate-spin rounded-full border-connect-teal border-t-transparent " + className}
      style={{ width: size, height: size, borderWidth: border }}
    />
  );
}

// A round badge holding an icon, used at the top of the outcome screens.
export function IconCircle({
  size,
  className,
  children,
  fade = false,
}: {
  size: number;
  className: string;
  children: ReactNode;
  fade?: boolean;
}) {
  return (
    <div
      className={"flex items-center justify-center rounded-full " + className + (fade ? " animate-fade-in" : "")}
      style={{ width: size, height: size }}
    >
      {children}
    </div>
  );
}

export function StepIndicator({ step }: { step: string }) {
  const current = indicatorSteps.indexOf(step);
  if (current < 0) return null;
  return (
    <div className="flex items-center gap-1.5" aria-label={`Step ${current + 1} of ${indicatorSteps.length}`}>
      {indicatorSteps.map((s, i) => (
        <span
          key={s}
          data-step={s}
          className={
            "block h-1.5 rounded-full transition-all duration-300 " +
            (i === current ? "w-6 bg-connect-teal" : i < current ? "w-1.5 bg-connect-teal/40" : "w-1.5 bg-neutral-dot")
          }
        />
      ))}
    </div>
  );
}

// A monospace box with a value the user passes on (customer key, setup code) and a Copy button.
export function CopyBox({ label, value }: { label: string; value: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (!value) return;
    if (await writeClipboard(value)) {
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    }
  };

  return (
    <div>
      <div className="mb-1.5 text-xs font-semibold text-connect-ink">{label}</div>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1 select-all break-all rounded-xl border border-connect-border bg-white px-3 py-2.5 font-mono text-sm text-connect-ink">
          {value || "—"}
        </div>
        <Button variant="secondary" className="shrink-0" disabled={!value} onClick={copy}>
          {copied ? "Copied!" : "Copy"}
        </Button>
      </div>
    </div>
  );
}

async function writeClipboard(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Fall through to the older command, which some embedded views still allow.
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  } catch {
    return false;
  }
}

export function InfoBox({ children }: { children: ReactNode }) {
  return <div className="rounded-xl bg-connect-mint px-4 py-3 text-sm leading-relaxed text-connect-ink">{children}</div>;
}

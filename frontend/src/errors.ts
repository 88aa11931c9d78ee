// What the error screen shows for a failure: the program's own messages are precise but written
// for support staff, so the common causes are turned into advice an office administrator can act on.

// How a failed run of the tunnel client's own program reads: its path, then " failed: " and why.
const tunnelClientRunFailed = "cloudflared.exe failed";

interface Rule {
  matches: (message: string) => boolean;
  text: string;
}

const rules: Rule[] = [
  {
    matches: (m) => m.includes("resolve failed"),
    text: "We couldn't verify your setup code. Please check that the code is correct and that this computer has internet access.",
  },
  {
    matches: (m) => m.includes("not detected on port") || m.includes("EHR API was not detected"),
    text: "Your EHR doesn't appear to be running on this computer. Make sure this is the server that runs your EHR and that it's open.",
  },
  {
    matches: (m) => m.includes("activation failed"),
    text: "The connection was installed but we couldn't confirm it with ElvoDental. Please contact support for help.",
  },
  {
    // The tunnel client's download and its check. Its registration runs the downloaded program
    // ("...\bin\cloudflared.exe failed: exit status 1"), which fails for want of rights, not of
    // the internet; that one belongs to the rule below.
    matches: (m) => m.includes("cloudflared") && !m.includes(tunnelClientRunFailed),
    text: "We had trouble downloading the secure tunnel software. Check your internet connection and try again.",
  },
  {
    matches: (m) =>
      m.includes("sc.exe failed") || m.includes(tunnelClientRunFailed) || m.toLowerCase().includes("background service"),
    text: "We couldn't install the background service. Make sure you're running this as an administrator.",
  },
];

export const unexpectedErrorText = "An unexpected error occurred";

export function translateError(message: string | null | undefined): string {
  if (!message) return unexpectedErrorText;
  for (const rule of rules) {
    if (rule.matches(message)) return rule.text;
  }
  return message;
}

// A bridge call rejects with the error's message as a plain string; anything else (an exception
// in the page, an empty rejection) falls back to the fixed text of the step that failed.
export function failureMessage(reason: unknown, fallback: string): string {
  if (typeof reason === "string") return reason !== "" ? reason : fallback;
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return fallback;
}

import { describe, expect, it } from "vitest";
import { failureMessage, translateError } from "../../src/errors";

const setupCode =
  "We couldn't verify your setup code. Please check that the code is correct and that this computer has internet access.";
const ehr =
  "Your EHR doesn't appear to be running on this computer. Make sure this is the server that runs your EHR and that it's open.";
const activation =
  "The connection was installed but we couldn't confirm it with ElvoDental. Please contact support for help.";
const tunnel = "We had trouble downloading the secure tunnel software. Check your internet connection and try again.";
const service = "We couldn't install the background service. Make sure you're running this as an administrator.";

describe("translateError", () => {
  const cases: [string, string | undefined, string][] = [
    ["resolve", "setup resolve failed: status 404", setupCode],
    ["port", "EHR API not detected on port 30223 or 30222", ehr],
    ["EHR text", "preflight: EHR API was not detected", ehr],
    ["activation", "activation failed: status 500", activation],
    // the tunnel client's download and its check: the internet
    ["tunnel download status", "cloudflared download failed with status 404", tunnel],
    ["tunnel download no answer", "cloudflared download returned no response", tunnel],
    ["tunnel digest", "cloudflared sha256 mismatch: expected ab12 got cd34", tunnel],
    ["tunnel download transport", 'Get "https://github.com/cloudflare/cloudflared/releases/x.exe": connection refused', tunnel],
    // its registration and start: rights, not the internet
    ["tunnel registration", "C:\\ProgramData\\ElvoDental Connect\\bin\\cloudflared.exe failed: exit status 1", service],
    ["tunnel registration, host paths", "/var/lib/ElvoDental Connect/bin/cloudflared.exe failed: exit status 1", service],
    ["tunnel registration cannot start", "C:\\x\\bin\\cloudflared.exe failed: access is denied", service],
    ["tunnel start", "sc.exe failed: exit status 1053", service],
    ["sc.exe", "sc.exe failed: exit status 5", service],
    ["background service, any case", "install Background Service: access denied", service],
    ["BACKGROUND SERVICE upper case", "BACKGROUND SERVICE GONE", service],
    // the first matching rule wins
    ["first rule wins", "resolve failed: cloudflared", setupCode],
    ["ehr before cloudflared", "cloudflared: not detected on port 30223", ehr],
    ["activation before the tunnel's registration", "activation failed: cloudflared.exe failed: x", activation],
    ["cloudflared before sc.exe", "cloudflared download failed: sc.exe failed", tunnel],
    // the other tests are case-sensitive
    ["Resolve Failed is not a match", "Resolve Failed", "Resolve Failed"],
    ["Cloudflared is not a match", "Cloudflared broke", "Cloudflared broke"],
    ["SC.EXE FAILED is not a match", "SC.EXE FAILED", "SC.EXE FAILED"],
    // anything else is shown as it is
    ["other", "harvest: no registration key", "harvest: no registration key"],
    ["empty", "", "An unexpected error occurred"],
    ["none", undefined, "An unexpected error occurred"],
  ];
  it.each(cases)("%s", (_name, message, want) => {
    expect(translateError(message)).toBe(want);
  });
});

describe("failureMessage", () => {
  const cases: [string, unknown, string][] = [
    ["plain string", "resolve failed: x", "resolve failed: x"],
    ["empty string", "", "fallback"],
    ["undefined", undefined, "fallback"],
    ["null", null, "fallback"],
    ["Error object", new Error("thrown"), "thrown"],
    ["Error without text", new Error(""), "fallback"],
    ["number", 42, "fallback"],
  ];
  it.each(cases)("%s", (_name, reason, want) => {
    expect(failureMessage(reason, "fallback")).toBe(want);
  });
});

// The built page in Debian's Chromium at the window's size: every screen in preview (nothing
// bound) and against a scripted stand-in for the program, with a screenshot of each screen.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { calls, emit, fail, layout, ok, openPage, settle, setup, shoot, teardown, text } from "./harness.mjs";

const CODE = "ELVO-MAPL-9F05C2B4";
const EHR_TEXT =
  "Your EHR doesn't appear to be running on this computer. Make sure this is the server that runs your EHR and that it's open.";
const SERVICE_TEXT = "We couldn't install the background service. Make sure you're running this as an administrator.";

before(setup);
after(teardown);

// Checks every screen's layout rules: no page scroll bar, nothing cut off in the card, the
// background drags the window and the card does not; gear and step dots where they belong.
function assertLayout(l, { gear = false, dots = true } = {}) {
  assert.equal(l.pageScrolls, false, "the page must not scroll");
  assert.equal(l.cardOverflows, false, "the card's content must fit without scrolling");
  assert.equal(l.bodyDrag, "drag");
  assert.equal(l.cardDrag, "no-drag");
  assert.equal(l.gear, gear, "gear button only on welcome");
  assert.equal(l.dots, dots ? 5 : 0, "step indicator");
}

async function enterValidCode(page, typed = "elvo mapl 9f05c2b4") {
  await page.getByRole("button", { name: "Get Started" }).click();
  const field = page.getByLabel("Setup code");
  await field.pressSequentially(typed);
  return field;
}

describe("preview without the program", () => {
  it("walks welcome, code, installing, customer key and done, and the uninstall flow", async () => {
    const page = await openPage({ clock: true });
    assertLayout(await shoot(page, "01-welcome"), { gear: true });

    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "Uninstall" }).waitFor();
    assertLayout(await shoot(page, "02-settings-menu"), { gear: true });
    // A click outside closes the menu.
    await page.mouse.click(20, 700);
    assert.equal(await page.getByRole("menu").count(), 0);

    await page.getByRole("button", { name: "Get Started" }).click();
    const field = page.getByLabel("Setup code");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, "field focused on arrival");
    assertLayout(await shoot(page, "03-code-empty"));
    await field.pressSequentially("elvo mapl 9f05c2b4");
    assert.equal(await field.inputValue(), CODE);
    await page.getByRole("button", { name: "Verify Code" }).click();
    await page.getByText("Maple Grove Dental").waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue" }).count(), 1);
    assertLayout(await shoot(page, "04-code-valid"));

    await page.keyboard.press("Enter");
    await page.getByText("Connecting Maple Grove Dental").waitFor();
    assert.equal(await page.getByTestId("install-caption").innerText(), "Getting ready…");
    await page.clock.runFor(600 * 5);
    assert.equal(await page.getByTestId("install-caption").innerText(), "Downloading secure tunnel…");
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "38");
    assertLayout(await shoot(page, "05-installing"));

    await page.clock.runFor(600 * 9);
    await page.getByText("One Last Step").waitFor();
    assert.match(await text(page), /Xk4pR9vTq2mW7sLd/);
    assert.match(await text(page), /Waiting for the customer key to be added|Checking…/);
    assertLayout(await shoot(page, "06-customer-key-waiting"));
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied!" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Xk4pR9vTq2mW7sLd");
    await page.clock.runFor(2000);
    await page.getByRole("button", { name: "Copy" }).waitFor();

    // The preview confirms at the first check more than 12 s after arrival: checks run at 0, 4,
    // 8, 12 (not yet) and 16 s.
    await page.clock.runFor(11_000);
    assert.equal(await page.getByText("Connected to Open Dental").count(), 0);
    await page.clock.runFor(3000);
    await page.getByText("Connected to Open Dental").waitFor();
    assertLayout(await shoot(page, "07-customer-key-confirmed"));
    await page.clock.runFor(800);
    await page.getByText("Connected!").waitFor();
    assert.match(await text(page), /Maple Grove Dental is now securely connected to ElvoDental\./);
    assertLayout(await shoot(page, "08-done"));
    // Close does nothing without the shell; the page stays.
    await page.getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "View Logs" }).click();
    assert.equal(await page.getByText("Connected!").count(), 1);
    assert.deepEqual(page.errors, []);
  });

  it("uninstalls through the settings menu", async () => {
    const page = await openPage({ clock: true });
    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByText("Uninstall ElvoDental Connect?").waitFor();
    assertLayout(await shoot(page, "09-uninstall-confirm"), { dots: false });
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByText("Connect Your Office in Minutes").waitFor();

    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByRole("button", { name: "Uninstall" }).click();
    await page.getByText("Removing...").waitFor();
    assertLayout(await shoot(page, "10-removing"), { dots: false });
    await page.clock.runFor(1499);
    assert.equal(await page.getByText("Removing...").count(), 1);
    await page.clock.runFor(1);
    await page.getByText("Uninstalled").waitFor();
    assertLayout(await shoot(page, "11-uninstalled"), { dots: false });
  });

  it("opens mail links itself, with the subject of the control", async () => {
    const page = await openPage({ stub: { missing: ["StartInstall", "OpenSupportEmail"], answers: { ValidateCode: [ok({ practiceName: "P", tunnelHostname: "h" })] } } });
    // No StartInstall: the preview install plays; unprovisioned needs the bridge, so check the
    // Contact Support link on the code screen's error path instead.
    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "View Logs" }).click();
    assert.equal(await page.getByRole("menu").count(), 0, "an item closes the menu");
    assert.deepEqual(await calls(page, "OpenLogFolder"), [[]]);
    await page.evaluate(() => 0);
    const page2 = await openPage({
      stub: {
        missing: ["OpenSupportEmail"],
        answers: { StartInstall: [ok({ practiceName: "", unprovisioned: true, needsPaste: true, customerKey: "", customerKeyLast4: "" })], ValidateCode: [ok({ practiceName: "P", tunnelHostname: "h" })] },
      },
    });
    await enterValidCode(page2);
    await page2.keyboard.press("Enter");
    await page2.getByText("P").first().waitFor();
    await page2.keyboard.press("Enter");
    await page2.getByText("Almost Ready").waitFor();
    await page2.getByRole("button", { name: "Email Support" }).click();
    assert.deepEqual(await page2.evaluate(() => window.__opened), [
      ["mailto:support@elvodental.com?subject=ElvoDental%20Connect%20Setup", "_blank"],
    ]);
  });

  it("Contact Support without the program opens the support subject", async () => {
    const page = await openPage({ stub: { missing: ["OpenSupportEmail"], answers: { Uninstall: [fail("x")] } } });
    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByRole("button", { name: "Uninstall" }).click();
    await page.getByRole("button", { name: "Contact Support" }).click();
    assert.deepEqual(await page.evaluate(() => window.__opened), [
      ["mailto:support@elvodental.com?subject=ElvoDental%20Connect%20Support", "_blank"],
    ]);
  });
});

describe("code screen", () => {
  it("formats as typed, enables the check at 14 characters and sends the formatted code", async () => {
    const page = await openPage({ stub: { answers: {} } });
    const field = await enterValidCode(page, "elvo mapl 9f0");
    assert.equal(await field.inputValue(), "ELVO-MAPL-9F0");
    const verify = page.getByRole("button", { name: "Verify Code" });
    assert.equal(await verify.isDisabled(), true);
    await field.press("Enter");
    assert.deepEqual(await calls(page, "ValidateCode"), [], "Enter below 14 characters does nothing");
    await field.pressSequentially("5");
    assert.equal(await verify.isEnabled(), true);
    await field.pressSequentially("c2b4");
    await field.press("Enter");
    await page.getByRole("button", { name: "Verifying..." }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Verifying..." }).isDisabled(), true);
    assertLayout(await shoot(page, "12-code-checking"));
    assert.deepEqual(await calls(page, "ValidateCode"), [[CODE]]);
    await settle(page, "ValidateCode", true, { practiceName: "Bright Smiles", tunnelHostname: "bs.example" });
    await page.getByText("Bright Smiles").waitFor();

    // Any edit returns to unchecked.
    await field.press("Backspace");
    await page.getByRole("button", { name: "Verify Code" }).waitFor();
    assert.equal(await page.getByText("Bright Smiles").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Continue" }).count(), 0);
  });

  it("cuts pasted text at 18 characters, then keeps 16 letters and digits", async () => {
    const page = await openPage({ stub: { answers: {} } });
    await page.getByRole("button", { name: "Get Started" }).click();
    const field = page.getByLabel("Setup code");
    await field.focus();
    await page.evaluate(() => navigator.clipboard.writeText("ab-cd-ef-gh-ij-kl-mnopqrstuvwxyz"));
    await page.keyboard.press("Control+V");
    // The first 18 pasted characters hold 12 letters.
    assert.equal(await field.inputValue(), "ABCD-EFGH-IJKL");
    await field.fill("");
    await page.evaluate(() => navigator.clipboard.writeText("abcdefghijklmnopqrstuvwxyz"));
    await page.keyboard.press("Control+V");
    assert.equal(await field.inputValue(), "ABCD-EFGH-IJKLMNOP");
  });

  const failures = [
    ["with its own text, untranslated", "setup resolve failed: status 404", "setup resolve failed: status 404"],
    ["without text", "", "Unable to verify setup code. Check your connection and try again."],
    ["with nothing at all", undefined, "Unable to verify setup code. Check your connection and try again."],
  ];
  for (const [name, reason, shown] of failures) {
    it(`a failed check shows the failure ${name}`, async () => {
      const page = await openPage({ stub: { answers: { ValidateCode: [fail(reason)] } } });
      const field = await enterValidCode(page);
      await field.press("Enter");
      await page.getByRole("alert").waitFor();
      assert.equal(await page.getByRole("alert").innerText(), shown);
      assert.match(await field.getAttribute("class"), /border-connect-coral/);
      if (name.startsWith("with its own")) assertLayout(await shoot(page, "13-code-failed"));
      // The screen stays; a new check can start.
      assert.equal(await page.getByRole("button", { name: "Verify Code" }).isEnabled(), true);
    });
  }

  it("an answer for a code edited meanwhile is ignored", async () => {
    const page = await openPage({ stub: { answers: {} } });
    const field = await enterValidCode(page);
    await field.press("Enter");
    await field.press("Backspace");
    await settle(page, "ValidateCode", true, { practiceName: "Stale", tunnelHostname: "s" });
    await page.waitForTimeout(100);
    assert.equal(await page.getByText("Stale").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Continue" }).count(), 0);
  });

  it("Back returns to welcome", async () => {
    const page = await openPage({ stub: { answers: {} } });
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByText("Connect Your Office in Minutes").waitFor();
  });
});

// Checks the code and continues to the install; with the install call left pending, waits until
// the installing screen shows.
async function startInstall(page) {
  const field = await enterValidCode(page);
  await field.press("Enter");
  await page.getByRole("button", { name: "Continue" }).click();
}
async function toInstalling(page) {
  await startInstall(page);
  await page.getByText("Connecting Maple").waitFor();
  // The screen subscribes to the progress events before it calls StartInstall.
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.name === "StartInstall"));
}

const validCode = { ValidateCode: [ok({ practiceName: "Maple", tunnelHostname: "maple.example" })] };

describe("install", () => {
  it("relays progress to the bar and caption and routes needsPaste to the customer key", async () => {
    const page = await openPage({ stub: { answers: { ...validCode } } });
    await toInstalling(page);
    assert.deepEqual(await calls(page, "StartInstall"), [[CODE, false]]);
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "0");
    await emit(page, "install:progress", { step: "harvest", status: "running", message: "Reading", percent: 40 });
    assert.equal(await page.getByTestId("install-caption").innerText(), "Connecting to your office…");
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "40");
    await emit(page, "install:progress", { step: "new_step", status: "running", message: "Something new…", percent: 140 });
    assert.equal(await page.getByTestId("install-caption").innerText(), "Something new…");
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "100");
    await emit(page, "install:progress", { step: "daemon_start", status: "running", message: "x", percent: 90 });
    assertLayout(await shoot(page, "14-installing-progress"));
    await settle(page, "StartInstall", true, {
      practiceName: "Maple Dental Group",
      customerKey: "OD-0123456789abcdefghijKLMNOPQRSTUVWXYZ",
      customerKeyLast4: "WXYZ",
      needsPaste: true,
      unprovisioned: false,
    });
    await page.getByText("One Last Step").waitFor();
    assert.match(await text(page), /To finish connecting Maple Dental Group, add the customer key below to Open Dental\./);
    assert.match(await text(page), /OD-0123456789abcdefghijKLMNOPQRSTUVWXYZ/);
    // The subscription ends with the screen.
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__stub.listeners)), []);
    assertLayout(await shoot(page, "15-customer-key-long-key"));
  });

  it("skips the customer key when needsPaste is false", async () => {
    const page = await openPage({
      stub: { answers: { ...validCode, StartInstall: [ok({ practiceName: "", customerKey: "k", customerKeyLast4: "k", needsPaste: false, unprovisioned: false })] } },
    });
    await startInstall(page);
    await page.getByText("Connected!").waitFor();
    assert.match(await text(page), /Maple is now securely connected to ElvoDental\./);
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.evaluate(() => window.__stub.quits), 1);
    await page.getByRole("button", { name: "View Logs" }).click();
    assert.deepEqual(await calls(page, "OpenLogFolder"), [[]]);
  });

  it("shows the unprovisioned screen with the code", async () => {
    const page = await openPage({
      stub: { answers: { ...validCode, StartInstall: [ok({ practiceName: "Maple Family Dentistry", customerKey: "", customerKeyLast4: "", needsPaste: true, unprovisioned: true })] } },
    });
    await startInstall(page);
    await page.getByText("Almost Ready").waitFor();
    const body = await text(page);
    assert.match(body, /Your ElvoDental account for Maple Family Dentistry isn't fully set up on our end yet\. Our team needs to finish the last step before you can install\./);
    assert.match(body, new RegExp(CODE));
    assert.match(body, /Email support@elvodental\.com with the setup code above and we'll finish your account in minutes\./);
    assertLayout(await shoot(page, "16-unprovisioned"), { dots: false });
    await page.getByRole("button", { name: "Email Support" }).click();
    assert.deepEqual(await calls(page, "OpenSupportEmail"), [[]]);
    assert.deepEqual(await page.evaluate(() => window.__opened), []);
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.evaluate(() => window.__stub.quits), 1);
  });

  it("an error event shows the translated error; the rejection after it and Try Again start one new install", async () => {
    const page = await openPage({ stub: { answers: { ...validCode } } });
    await toInstalling(page);
    const message = "preflight: EHR API was not detected on port 30223 or 30222";
    await emit(page, "install:progress", { step: "preflight", status: "error", message, percent: 5 });
    await page.getByText("We couldn't complete setup").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), EHR_TEXT);
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__stub.listeners)), []);
    assertLayout(await shoot(page, "17-error-install"), { dots: false });
    await settle(page, "StartInstall", false, message);
    assert.equal(await page.getByRole("alert").innerText(), EHR_TEXT);

    await page.getByRole("button", { name: "Try Again" }).click();
    await page.getByText("Connecting Maple").waitFor();
    assert.deepEqual(await calls(page, "StartInstall"), [[CODE, false], [CODE, false]]);
    assert.equal(await page.getByTestId("install-caption").innerText(), "Getting ready…");
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "0");
    await settle(page, "StartInstall", true, { practiceName: "Maple", customerKey: "k", customerKeyLast4: "k", needsPaste: false, unprovisioned: false });
    await page.getByText("Connected!").waitFor();
  });

  const rejections = [
    ["with text", "install background service: access denied", SERVICE_TEXT],
    ["without text", "", "Installation failed"],
    ["with nothing", undefined, "Installation failed"],
  ];
  for (const [name, reason, shown] of rejections) {
    it(`a rejected install ${name} reaches the error screen`, async () => {
      const page = await openPage({ stub: { answers: { ...validCode, StartInstall: [fail(reason)] } } });
      await startInstall(page);
      await page.getByText("We couldn't complete setup").waitFor();
      assert.equal(await page.getByRole("alert").innerText(), shown);
      await page.getByRole("button", { name: "Try Again" }).click();
      await page.getByText("We couldn't complete setup").waitFor();
      assert.equal((await calls(page, "StartInstall")).length, 2, "Try Again runs the install again");
    });
  }
});

// Gets to the customer key screen through a stubbed install.
async function toCustomerKey(page) {
  await startInstall(page);
  await page.getByText("One Last Step").waitFor();
}

const installNeedsPaste = {
  ...validCode,
  StartInstall: [ok({ practiceName: "Maple", customerKey: "KEY-ABC-123", customerKeyLast4: "-123", needsPaste: true, unprovisioned: false })],
};

describe("customer key", () => {
  it("checks at once, every 4 s after an answer, then confirms and moves on after 800 ms", async () => {
    const page = await openPage({ stub: { answers: { ...installNeedsPaste } }, clock: true });
    await toCustomerKey(page);
    assert.equal((await calls(page, "ValidateCustomerKey")).length, 1);
    await page.getByText("Checking…").waitFor();
    await settle(page, "ValidateCustomerKey", true, false);
    await page.getByText("Waiting for the customer key to be added").waitFor();
    await page.clock.runFor(3900);
    assert.equal((await calls(page, "ValidateCustomerKey")).length, 1);
    await page.clock.runFor(100);
    assert.equal((await calls(page, "ValidateCustomerKey")).length, 2);
    await settle(page, "ValidateCustomerKey", true, true);
    await page.getByText("Connected to Open Dental").waitFor();
    await page.getByRole("button", { name: "Continue" }).waitFor();
    await page.clock.runFor(800);
    await page.getByText("Connected!").waitFor();
  });

  it("Continue once confirmed goes to done at once", async () => {
    const page = await openPage({ stub: { answers: { ...installNeedsPaste, ValidateCustomerKey: [ok(true)] } }, clock: true });
    await toCustomerKey(page);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Connected!").waitFor();
  });

  it("three failures in a row show the third one's message; Try Again polls afresh", async () => {
    const page = await openPage({
      stub: { answers: { ...installNeedsPaste, ValidateCustomerKey: [fail("a"), fail("b"), fail("customer key check: status 503"), ok(false)] } },
      clock: true,
    });
    await toCustomerKey(page);
    await page.clock.runFor(8000);
    await page.getByText("We couldn't complete setup").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), "customer key check: status 503");
    assertLayout(await shoot(page, "18-error-customer-key"), { dots: false });
    await page.getByRole("button", { name: "Try Again" }).click();
    await page.getByText("One Last Step").waitFor();
    await page.getByText("Waiting for the customer key to be added").waitFor();
    assert.equal((await calls(page, "ValidateCustomerKey")).length, 4);
    assert.deepEqual(await calls(page, "StartInstall"), [[CODE, false]], "no new install");
  });

  it("failures without text end with the fixed message", async () => {
    const page = await openPage({ stub: { answers: { ...installNeedsPaste, ValidateCustomerKey: [fail("")] } }, clock: true });
    await toCustomerKey(page);
    await page.clock.runFor(8000);
    await page.getByText("We couldn't complete setup").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), "Unable to verify the customer key right now.");
  });

  it("gives up after 28 minutes without confirmation", async () => {
    const page = await openPage({ stub: { answers: { ...installNeedsPaste, ValidateCustomerKey: [ok(false)] } }, clock: true });
    await toCustomerKey(page);
    await page.clock.runFor(1_680_000);
    assert.equal(await page.getByText("One Last Step").count(), 1);
    await page.clock.runFor(4000);
    await page.getByText("We couldn't complete setup").waitFor();
    assert.equal(
      await page.getByRole("alert").innerText(),
      "We've been waiting a while for the customer key to be added in Open Dental. Please restart the installer to get a fresh setup code.",
    );
  });

  it("the support link asks the program", async () => {
    const page = await openPage({ stub: { answers: { ...installNeedsPaste, OpenSupportEmail: [ok(undefined)] } }, clock: true });
    await toCustomerKey(page);
    await page.getByRole("button", { name: "Contact Support" }).click();
    assert.deepEqual(await calls(page, "OpenSupportEmail"), [[]]);
  });
});

describe("uninstall", () => {
  const failures = [
    ["with text, translated", "remove service: sc.exe failed: exit status 5", SERVICE_TEXT],
    ["without text", "", "Uninstall failed"],
  ];
  for (const [name, reason, shown] of failures) {
    it(`a failed uninstall ${name} returns to welcome through the error screen`, async () => {
      const page = await openPage({ stub: { answers: {} } });
      await page.getByTitle("Settings").click();
      await page.getByRole("menuitem", { name: "Uninstall" }).click();
      await page.getByRole("button", { name: "Uninstall" }).click();
      await page.getByText("Removing...").waitFor();
      await settle(page, "Uninstall", false, reason);
      await page.getByText("We couldn't complete setup").waitFor();
      assert.equal(await page.getByRole("alert").innerText(), shown);
      if (reason) assertLayout(await shoot(page, "19-error-uninstall"), { dots: false });
      await page.getByRole("button", { name: "Try Again" }).click();
      await page.getByText("Connect Your Office in Minutes").waitFor();
      assert.equal((await calls(page, "Uninstall")).length, 1);
    });
  }

  it("a successful uninstall ends on Uninstalled, whose Close quits", async () => {
    const page = await openPage({ stub: { answers: { Uninstall: [ok(undefined)] } } });
    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByRole("button", { name: "Uninstall" }).click();
    await page.getByText("Uninstalled").waitFor();
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.evaluate(() => window.__stub.quits), 1);
  });
});

describe("layout", () => {
  it("an error record without a message shows the fallback text", async () => {
    // Only reachable through a rejection carrying no text in an error event; drive it that way.
    const page = await openPage({ stub: { answers: { ...validCode } } });
    await toInstalling(page);
    await emit(page, "install:progress", { step: "download", status: "error", message: "", percent: 30 });
    await page.getByText("We couldn't complete setup").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), "An unexpected error occurred");
    assert.deepEqual((await layout(page)).pageScrolls, false);
  });
});

describe("an install or uninstall under way", () => {
  it("Try Again waits until the failed install has returned (its changes are undone meanwhile)", async () => {
    const page = await openPage({ stub: { answers: { ...validCode } } });
    await toInstalling(page);
    const message = "activation failed: status 500";
    await emit(page, "install:progress", { step: "activate", status: "error", message, percent: 60 });
    await page.getByText("We couldn't complete setup").waitFor();
    const tryAgain = page.getByRole("button", { name: "Try Again" });
    assert.equal(await tryAgain.isDisabled(), true, "the failed install is still rolling back");
    await tryAgain.click({ force: true });
    assert.deepEqual(await calls(page, "StartInstall"), [[CODE, false]], "no second install beside the first");

    await settle(page, "StartInstall", false, message);
    await page.waitForFunction(() => !document.querySelector("button[disabled]"));
    assert.equal(await tryAgain.evaluate((el) => el === document.activeElement), true, "Try Again has the focus");
    await page.keyboard.press("Enter");
    await page.getByText("Connecting Maple").waitFor();
    assert.equal((await calls(page, "StartInstall")).length, 2);
  });

  // What closing the window does, screen by screen: the browser asks only while the program works.
  // (One attempt per page: once the administrator has chosen to stay, this browser ignores a
  // second close request from the test's side.)
  async function tryClosing(page) {
    const asked = new Promise((resolve) => {
      page.once("dialog", async (dialog) => {
        resolve(dialog.type());
        await dialog.dismiss(); // the administrator stays
      });
      page.once("close", () => resolve("closed"));
    });
    await page.close({ runBeforeUnload: true });
    return asked;
  }

  const toUninstalling = async (page) => {
    await page.getByTitle("Settings").click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByRole("button", { name: "Uninstall" }).click();
    await page.getByText("Removing...").waitFor();
  };
  const failedInstall = async (page, settled) => {
    await toInstalling(page);
    const message = "sc.exe failed: exit status 1053";
    await emit(page, "install:progress", { step: "daemon_start", status: "error", message, percent: 90 });
    await page.getByText("We couldn't complete setup").waitFor();
    if (settled) await settle(page, "StartInstall", false, message);
  };
  const cases = [
    { name: "during the install", reach: toInstalling, asks: true, shot: "20-close-during-install" },
    { name: "on the error screen while the failed install rolls back", reach: (p) => failedInstall(p, false), asks: true },
    { name: "during the uninstall", reach: toUninstalling, asks: true },
    { name: "once the failed install has returned", reach: (p) => failedInstall(p, true), asks: false },
    {
      name: "once the uninstall has returned",
      reach: async (p) => {
        await toUninstalling(p);
        await settle(p, "Uninstall", true, undefined);
        await p.getByText("Uninstalled").waitFor();
      },
      asks: false,
    },
    { name: "on the code screen", reach: (p) => p.getByRole("button", { name: "Get Started" }).click(), asks: false },
  ];
  for (const c of cases) {
    it(`closing ${c.name} ${c.asks ? "asks first and says what closing means" : "closes at once"}`, async () => {
      const page = await openPage({ stub: { answers: { ...validCode } } });
      await c.reach(page);
      const before = await text(page);
      if (!c.asks) {
        assert.equal(await tryClosing(page), "closed");
        return;
      }
      assert.equal(await tryClosing(page), "beforeunload");
      await page.getByText("Setup is still running…").waitFor();
      assert.match(
        await text(page),
        /If you close this window, setup still finishes, or undoes what it has done, before the program ends\. Keep the window open to see the outcome\./,
      );
      assert.ok((await text(page)).endsWith(before), "the screen stays as it was, below the notice");
      if (c.shot) assertLayout(await shoot(page, c.shot));
    });
  }

  it("the notice goes once the work has ended", async () => {
    const page = await openPage({ stub: { answers: { ...validCode } } });
    await toUninstalling(page);
    assert.equal(await tryClosing(page), "beforeunload");
    await page.getByText("Setup is still running…").waitFor();
    await settle(page, "Uninstall", true, undefined);
    await page.getByText("Uninstalled").waitFor();
    assert.equal(await page.getByText("Setup is still running…").count(), 0);
  });
});

describe("the program's window without its bridge", () => {
  const notConnected = "The setup program is not connected to this window";

  it("shows an error instead of the preview, and no Preview mark", async () => {
    const page = await openPage({ inWindow: true });
    assert.equal(await page.getByTestId("preview-mark").count(), 0);
    const field = await enterValidCode(page);
    await field.press("Enter");
    await page.getByText("We couldn't complete setup").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), notConnected);
    assert.equal(await page.getByText("Maple Grove Dental").count(), 0, "no sample practice");
    assertLayout(await shoot(page, "21-not-connected"), { dots: false });
    await page.getByRole("button", { name: "Try Again" }).click();
    await page.getByText("Enter Your Setup Code").waitFor();
  });

  // Each call the program lacks, where the wizard makes it, and where Try Again returns to.
  const cases = [
    {
      name: "StartInstall",
      answers: { ...validCode },
      go: async (page) => startInstall(page),
      back: null, // each new attempt fails again at once
    },
    {
      name: "ValidateCustomerKey",
      answers: { ...installNeedsPaste },
      go: async (page) => startInstall(page),
      back: null,
    },
    {
      name: "Uninstall",
      answers: {},
      go: async (page) => {
        await page.getByTitle("Settings").click();
        await page.getByRole("menuitem", { name: "Uninstall" }).click();
        await page.getByRole("button", { name: "Uninstall" }).click();
      },
      back: "Connect Your Office in Minutes",
    },
    {
      name: "OpenLogFolder",
      answers: {},
      go: async (page) => {
        await page.getByTitle("Settings").click();
        await page.getByRole("menuitem", { name: "View Logs" }).click();
      },
      back: "Connect Your Office in Minutes",
    },
  ];
  for (const c of cases) {
    it(`without ${c.name} the error screen says so and Try Again goes back`, async () => {
      const page = await openPage({ inWindow: true, stub: { answers: c.answers, missing: [c.name] } });
      await c.go(page);
      await page.getByText("We couldn't complete setup").waitFor();
      assert.equal(await page.getByRole("alert").innerText(), notConnected);
      // Only the missing call is affected; nothing of the preview runs.
      assert.equal(await page.evaluate(() => window.__opened.length), 0);
      if (c.back) {
        await page.getByRole("button", { name: "Try Again" }).click();
        await page.getByText(c.back).first().waitFor();
      }
    });
  }

  it("the page opened on its own shows the Preview mark; with the program there is none", async () => {
    const preview = await openPage();
    assert.equal(await preview.getByTestId("preview-mark").innerText(), "PREVIEW");
    const bound = await openPage({ stub: { answers: {} } });
    assert.equal(await bound.getByTestId("preview-mark").count(), 0);
  });
});

describe("keyboard and layout", () => {
  it("Enter continues on each screen's main button; Escape closes the settings menu", async () => {
    const page = await openPage({
      stub: { answers: { ...validCode, StartInstall: [ok({ practiceName: "", customerKey: "k", customerKeyLast4: "k", needsPaste: false, unprovisioned: false })] } },
    });
    // Welcome: Get Started has the focus.
    await page.keyboard.press("Enter");
    const field = page.getByLabel("Setup code");
    await field.waitFor();
    await field.pressSequentially("elvo mapl 9f05c2b4");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Continue" }).waitFor();
    await page.keyboard.press("Enter");
    await page.getByText("Connected!").waitFor();
    // Done: Close has the focus, with its ring showing.
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => window.__stub.quits), 1);
    const ring = await page.getByRole("button", { name: "Close" }).evaluate((el) => getComputedStyle(el).boxShadow);
    assert.notEqual(ring, "none", "focus ring on the focused button");

    const menuPage = await openPage({ stub: { answers: {} } });
    await menuPage.getByTitle("Settings").click();
    await menuPage.getByRole("menu").waitFor();
    await menuPage.keyboard.press("Escape");
    assert.equal(await menuPage.getByRole("menu").count(), 0);
    assert.equal(await menuPage.getByTitle("Settings").evaluate((el) => el === document.activeElement), true);
    // The uninstall confirmation gives the focus to Cancel: Enter keeps everything.
    await menuPage.getByTitle("Settings").click();
    await menuPage.getByRole("menuitem", { name: "Uninstall" }).click();
    await menuPage.getByText("Uninstall ElvoDental Connect?").waitFor();
    await menuPage.keyboard.press("Enter");
    await menuPage.getByText("Connect Your Office in Minutes").waitFor();
    assert.deepEqual(await calls(menuPage, "Uninstall"), []);
  });

  it("an edit in the middle of the code keeps the cursor where it was", async () => {
    const page = await openPage({ stub: { answers: {} } });
    const field = await enterValidCode(page, "elvo mapl 9f05");
    // Into the first group, after "EL".
    await field.evaluate((el) => el.setSelectionRange(2, 2));
    await page.keyboard.type("x");
    assert.equal(await field.inputValue(), "ELXV-OMAP-L9F05");
    assert.equal(await field.evaluate((el) => el.selectionStart), 3);
    await page.keyboard.type("y");
    assert.equal(await field.inputValue(), "ELXY-VOMA-PL9F05");
    assert.equal(await field.evaluate((el) => el.selectionStart), 4);
    // Deleting in the middle: the O after V.
    await field.evaluate((el) => el.setSelectionRange(7, 7));
    await page.keyboard.press("Backspace");
    assert.equal(await field.inputValue(), "ELXY-VMAP-L9F05");
    assert.equal(await field.evaluate((el) => el.selectionStart), 6);
  });

  it("the card keeps its place when the gear goes, and the Copy button has 24 px padding", async () => {
    const page = await openPage({ stub: { answers: { ...installNeedsPaste } } });
    const top = () => page.locator("main").evaluate((el) => el.getBoundingClientRect().top);
    const onWelcome = await top();
    await page.getByRole("button", { name: "Get Started" }).click();
    assert.equal(await top(), onWelcome);
    const field = page.getByLabel("Setup code");
    await field.pressSequentially("elvo mapl 9f05c2b4");
    await field.press("Enter");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("One Last Step").waitFor();
    const padding = await page
      .getByRole("button", { name: "Copy" })
      .evaluate((el) => [getComputedStyle(el).paddingLeft, getComputedStyle(el).paddingRight]);
    assert.deepEqual(padding, ["24px", "24px"]);
  });
});

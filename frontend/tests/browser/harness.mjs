// Shared pieces of the browser tests: the built page on a loopback server, Debian's Chromium, a
// stand-in for the program's bound methods and the window shell, and screenshots with layout checks.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveDist } from "./server.mjs";

const frontend = fileURLToPath(new URL("../..", import.meta.url));
export const screenshotDir =
  process.env.ELVO_SCREENSHOT_DIR || fileURLToPath(new URL("../../../build/frontend-screenshots", import.meta.url));

let server;
let browser;

export async function setup() {
  mkdirSync(screenshotDir, { recursive: true });
  server = await serveDist(`${frontend}/dist`);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox"],
  });
}

export async function teardown() {
  await browser?.close();
  await server?.close();
}

// Runs in the page before its own script. Each bound method records its call and answers from
// its queue of scripted answers (the last one repeats); without a queue the call stays pending
// until the test settles it. Methods named in `missing` are not bound at all.
function installStub(config) {
  const names = ["ValidateCode", "StartInstall", "ValidateCustomerKey", "Uninstall", "OpenLogFolder", "OpenSupportEmail"];
  const calls = [];
  const pending = {};
  const listeners = {};
  const queues = config.answers || {};
  const app = {};
  for (const name of names) {
    if ((config.missing || []).includes(name)) continue;
    app[name] = (...args) => {
      calls.push({ name, args });
      const queue = queues[name];
      if (queue && queue.length) {
        const a = queue.length > 1 ? queue.shift() : queue[0];
        return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
      }
      return new Promise((resolve, reject) => (pending[name] ||= []).push({ resolve, reject }));
    };
  }
  window.backend = { App: app };
  window.shell = {
    on(n, cb) {
      (listeners[n] ||= []).push(cb);
    },
    off(n) {
      delete listeners[n];
    },
    quit() {
      window.__stub.quits += 1;
    },
  };
  window.__stub = {
    calls,
    pending,
    listeners,
    quits: 0,
    emit(n, payload) {
      for (const cb of (listeners[n] || []).slice()) cb(payload);
    },
    settle(name, ok, value) {
      const d = pending[name].shift();
      if (ok) d.resolve(value);
      else d.reject(value);
    },
  };
}

// Records window.open instead of opening anything (the preview's mail links).
function recordOpens() {
  window.__opened = [];
  window.open = (url, target) => {
    window.__opened.push([String(url), String(target)]);
    return null;
  };
}

// A page at the window's size; `stub` undefined means preview (nothing bound). `inWindow` serves
// the page as the program's window does, with its mark in the head.
export async function openPage({ stub, clock = false, inWindow = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 620, height: 720 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  if (inWindow) {
    await context.route(server.url, async (route) => {
      const response = await route.fetch();
      const html = (await response.text()).replace("<head>", '<head><meta name="elvo-window" content="test">');
      await route.fulfill({ response, body: html });
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.errors = errors;
  await page.addInitScript(recordOpens);
  if (stub) await page.addInitScript(installStub, stub);
  if (clock) await page.clock.install();
  await page.goto(server.url);
  await page.getByText("Connect Your Office in Minutes").waitFor();
  if (clock) {
    // From here on the page's time moves only when a test runs it forward. The welcome screen
    // has no timers, so the jump ahead (past any time that flowed meanwhile) fires nothing.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 5000);
  }
  return page;
}

export const ok = (value) => ({ ok: true, value });
export const fail = (value) => ({ ok: false, value });

export async function calls(page, name) {
  return page.evaluate((n) => window.__stub.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

export async function settle(page, name, ok, value) {
  await page.waitForFunction((n) => (window.__stub.pending[n] || []).length > 0, name);
  await page.evaluate(([n, o, v]) => window.__stub.settle(n, o, v), [name, ok, value]);
}

export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
}

export async function text(page, selector = "main") {
  return page.locator(selector).innerText();
}

// Facts about the layout at 620 x 720 that every screen must keep.
export async function layout(page) {
  return page.evaluate(() => {
    const main = document.querySelector("main");
    const doc = document.documentElement;
    const style = (el) => getComputedStyle(el).getPropertyValue("--shell-draggable").trim();
    return {
      pageScrolls: doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth,
      cardOverflows: main.scrollHeight > main.clientHeight + 1,
      bodyDrag: style(document.body),
      cardDrag: style(main),
      gear: !!document.querySelector('button[title="Settings"]'),
      dots: document.querySelectorAll("[data-step]").length,
    };
  });
}

// Waits for animations to finish, saves the screenshot and checks the layout.
export async function shoot(page, name) {
  // The pointer off every control, so no hover colours show.
  await page.mouse.move(2, 2);
  await page.waitForTimeout(450);
  await page.screenshot({ path: `${screenshotDir}/${name}.png` });
  return layout(page);
}

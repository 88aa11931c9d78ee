// Renders art/logo.svg to the 192 x 192 PNG the page ships (src/assets/logo.png), keeping the
// transparent corners, with the same Chromium the browser tests use. Run it after changing the
// artwork and commit both files; the build itself needs no converter.
//   node scripts/make-logo.mjs
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = fileURLToPath(new URL("..", import.meta.url));
const svg = readFileSync(`${root}/art/logo.svg`, "utf8");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium" });
try {
  const page = await browser.newPage({ viewport: { width: 192, height: 192 }, deviceScaleFactor: 1 });
  await page.setContent(
    `<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`,
  );
  await page.locator("svg").screenshot({ path: `${root}/src/assets/logo.png`, omitBackground: true });
} finally {
  await browser.close();
}

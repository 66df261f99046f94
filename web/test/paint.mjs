// The largest paint of the page's first screen in headless Chromium, against a page holding one
// heading served the same way in the same run (alternating, so both meet the same machine load).
// A measurement to read, not a test: `node test/paint.mjs [runs]` prints the medians in ms.
//
// The first screen is a signed-in player's Install tab with no cached view, its back end answering
// from the fixtures' table through a real round trip out of the page (as the shell's bridge is),
// so calls sent one after another cost what they cost there.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { serve, launch } from "./harness.js";
import { table } from "./fixtures.js";

const runs = Number(process.argv[2] || 15);

const answers = table();
const bridge = (cmd) => (cmd in answers ? { ok: true, value: answers[cmd] } : Promise.reject(`command ${cmd} not found`));

// A plain context: PageRun's guard against requests leaving the machine intercepts every request
// through this process, which would weigh on a page of many files more than on one of a heading
// (the fixtures name no outside address, and the policy allows none to be fetched but pictures).
async function largestPaint(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 840 }, locale: "en-US", timezoneId: "UTC" });
  const page = await context.newPage();
  await page.addInitScript(() => Object.freeze(Object.prototype));
  await page.exposeFunction("__veskarnIpc", bridge);
  await page.goto(server.url);
  const run = { page, close: () => context.close() };
  const time = await run.page.evaluate(() => new Promise((resolve) => {
    let last = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) last = Math.max(last, e.renderTime || e.loadTime || e.startTime);
    }).observe({ type: "largest-contentful-paint", buffered: true });
    // Everything the first screen draws has landed well within this.
    setTimeout(() => resolve(last), 2500);
  }));
  await run.close();
  return time;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const bare = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-heading-"));
fs.writeFileSync(path.join(bare, "index.html"), '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Veskarn UI</title></head><body><h1>Veskarn UI</h1></body></html>\n');
const page = await serve();
const heading = await serve(bare);
const browser = await launch();
const ours = [], base = [];
try {
  // One run of each first, not counted: the browser's own first start.
  await largestPaint(browser, page);
  await largestPaint(browser, heading);
  for (let i = 0; i < runs; i++) {
    ours.push(await largestPaint(browser, page));
    base.push(await largestPaint(browser, heading));
  }
} finally {
  await browser.close();
  await page.close();
  await heading.close();
  fs.rmSync(bare, { recursive: true, force: true });
}
const fmt = (x) => Math.round(x);
console.log(`largest paint, median of ${runs}: page ${fmt(median(ours))} ms, one heading ${fmt(median(base))} ms, ratio ${(median(ours) / median(base)).toFixed(2)}`);
console.log(`page runs: ${ours.map(fmt).join(" ")}`);
console.log(`heading runs: ${base.map(fmt).join(" ")}`);

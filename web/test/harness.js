// The page test harness: the built page served on loopback under the production policy, headless
// Chromium driven by playwright-core, and a fake bridge that plays the desktop shell.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { before, after } from "node:test";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB = path.resolve(here, "..");
// The page as CMake's page step built it (scripts/test-page.sh names the build tree's folder).
export const DIST = path.resolve(process.env.VESKARN_PAGE_DIST || path.join(WEB, "..", "build", "web", "dist"));
export const OUTPUT = path.join(WEB, "test-output");
// The bound of one wait on the page or on a real program (the harness, the window, the catalog):
// generous for two busy cores. What is waited for is an event or a state, never a span of time;
// this only keeps a wait that will never end from lasting for ever.
export const PATIENCE = 3 * 60 * 1000;

// The policy the shell serves the page with (the shell adds the hashes of the two scripts).
export const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: https://veskarn.example https://preprod.veskarn.example https://media.forgecdn.net",
  "connect-src ipc: http://ipc.localhost",
  "font-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".ttf": "font/ttf", ".woff2": "font/woff2", ".png": "image/png" };

export function serve(root = DIST) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url.pathname);
    const rel = path.posix.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "") || "index.html";
    const file = path.join(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream", "Content-Security-Policy": POLICY, "Cache-Control": "no-store" });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  })));
}

export const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// playwright launches each browser with a fresh temporary --user-data-dir of its own.
export function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
}

// Runs before every page script: the shell's bridge as WebKitGTK offers it, answering from a table.
//   value                         answers {"ok":true,"value":value}
//   {$refuse: {code, message}}    answers {"ok":false,"refusal":...}
//   {$error: text}                rejects the call with the text, as WebKit does
//   {$hold: true}                 keeps the call open until __fake.release(cmd, entry)
//   {$seq: [entry, ...]}          one entry per call, the last one repeated
// A command missing from the table is rejected like an unknown command.
function fakeBridge(table) {
  const fake = { table, calls: [], held: [] };
  const answer = (entry) => {
    if (entry && typeof entry === "object" && "$refuse" in entry) return Promise.resolve(JSON.stringify({ ok: false, refusal: entry.$refuse }));
    if (entry && typeof entry === "object" && "$error" in entry) return Promise.reject(entry.$error);
    return Promise.resolve({ ok: true, value: entry === undefined ? null : entry });
  };
  fake.release = (cmd, entry) => {
    const i = fake.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) return false;
    const [h] = fake.held.splice(i, 1);
    answer(entry).then(h.resolve, h.reject);
    return true;
  };
  const seqAt = {};
  const post = (msg) => {
    const { cmd, args } = msg;
    fake.calls.push({ cmd, args, t: Date.now() });
    if (!(cmd in fake.table)) return Promise.reject(`command ${cmd} not found`);
    let entry = fake.table[cmd];
    if (entry && typeof entry === "object" && Array.isArray(entry.$seq)) {
      const n = seqAt[cmd] || 0;
      seqAt[cmd] = n + 1;
      entry = entry.$seq[Math.min(n, entry.$seq.length - 1)];
    }
    if (entry && typeof entry === "object" && entry.$hold) {
      return new Promise((resolve, reject) => fake.held.push({ cmd, resolve, reject }));
    }
    return answer(entry);
  };
  window.__fake = fake;
  window.webkit = { messageHandlers: { veskarn: { postMessage: post } } };
}

export class PageRun {
  // `bridge`, when given, answers the page's calls instead of the table: a function of (cmd, args)
  // giving the reply envelope, exposed to the page as the shell's `__veskarnIpc`.
  static async open(browser, server, { table, bridge, time = "2026-03-05T10:00:00Z", width = 1100, height = 840, storage = {}, clock = true, userAgent, freeze = true } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, locale: "en-US", timezoneId: "UTC", userAgent });
    const page = await context.newPage();
    page.setDefaultTimeout(PATIENCE);
    const run = new PageRun(context, page);
    // Nothing leaves the machine: every request off the loopback is refused and noted.
    await context.route((url) => url.hostname !== "127.0.0.1", (route) => {
      run.outside.push(route.request().url());
      return route.abort();
    });
    page.on("pageerror", (e) => run.errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) run.errors.push(m.text());
    });
    page.on("response", (r) => {
      if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) run.errors.push(`${r.status()} ${r.url()}`);
    });
    // The page's clock stands still between the test's own steps, so timings are exact.
    if (clock) {
      await page.clock.install({ time: new Date(Date.parse(time) - 1000) });
      await page.clock.pauseAt(new Date(time));
    }
    // The shell freezes the base object prototype before any page script runs.
    if (freeze) await page.addInitScript(() => Object.freeze(Object.prototype));
    if (bridge) await page.exposeFunction("__veskarnIpc", bridge);
    else await page.addInitScript(fakeBridge, table);
    if (Object.keys(storage).length) {
      await page.addInitScript((s) => {
        if (!sessionStorage.getItem("__seeded")) {
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
          sessionStorage.setItem("__seeded", "1");
        }
      }, storage);
    }
    await page.goto(server.url);
    return run;
  }

  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    this.outside = [];
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  }

  set(cmd, entry) {
    return this.page.evaluate(([c, e]) => {
      window.__fake.table[c] = e;
    }, [cmd, entry]);
  }

  release(cmd, entry) {
    return this.page.evaluate(([c, e]) => window.__fake.release(c, e), [cmd, entry]);
  }

  // Lets the page's promises settle without moving the clock.
  async settle() {
    for (let i = 0; i < 5; i++) await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await this.page.clock.runFor(0);
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  text(selector = "#body") {
    return this.page.locator(selector).first().textContent();
  }

  async shot(name) {
    fs.mkdirSync(OUTPUT, { recursive: true });
    await this.page.evaluate(() => document.fonts.ready);
    await this.page.screenshot({ path: path.join(OUTPUT, `${name}.png`) });
  }

  close() {
    return this.context.close();
  }
}

// Waits until the copy field at `selector` has fitted itself to its text (nothing of the text
// hidden below the box), then answers how many lines the box shows: its height inside the padding
// over the height of a line, a whole number when no line is cut.
export async function fittedLines(page, selector, what) {
  await page.waitForFunction((sel) => {
    const f = document.querySelector(sel);
    return f !== null && f.style.height !== "" && f.scrollHeight <= f.clientHeight;
  }, selector, { timeout: 60_000 }).catch(() => {
    throw new Error(`waited for ${what} to fit its text in whole lines`);
  });
  return page.locator(selector).evaluate((f) => {
    const cs = getComputedStyle(f);
    return (f.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom)) / parseFloat(cs.lineHeight);
  });
}

// Whether a number of lines (from fittedLines) is whole, within the box's rounding to pixels.
export const wholeLines = (lines) => Math.abs(lines - Math.round(lines)) < 0.15;

// One server and one browser for the tests of a file.
export function suite() {
  const s = {};
  before(async () => {
    s.server = await serve();
    s.browser = await launch();
  });
  after(async () => {
    await s.browser?.close();
    await s.server?.close();
  });
  return s;
}

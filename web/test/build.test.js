import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import os from "node:os";
import { serve, PageRun, DIST, WEB, suite } from "./harness.js";
import { table } from "./fixtures.js";
import { buildPage, FAMILIES } from "../build.mjs";

const s = suite();

test("the build: hashed asset names, two scripts, no inline script, fonts and texture", () => {
  const assets = fs.readdirSync(path.join(DIST, "assets"));
  for (const name of assets) assert.match(name, /-[A-Z0-9]{8}\.(js|css|woff2|png)$/, name);
  assert.deepEqual(assets.filter((n) => n.endsWith(".js")).map((n) => n.replace(/-\w+\.js$/, "")).sort(), ["index", "licences"]);
  assert.equal(assets.filter((n) => n.endsWith(".css")).length, 1);
  // Fonts: WOFF2 only, the weights the stylesheet uses, one file per script each.
  const used = FAMILIES.flatMap(([family, , weights, subsets]) => weights.flatMap((w) => subsets.map((sub) => `${family}-${sub}-${w}-normal`)));
  assert.deepEqual(FAMILIES.map(([f, , w]) => [f, w]), [["archivo", [600, 700, 800]], ["manrope", [400, 600, 700]], ["jetbrains-mono", [500, 700]]]);
  assert.deepEqual(assets.filter((n) => n.endsWith(".woff2")).map((n) => n.replace(/-\w+\.woff2$/, "")).sort(), used.sort());
  const html = fs.readFileSync(path.join(DIST, "index.html"), "utf8");
  // The Latin parts are asked for by the head, before the script.
  const preloads = [...html.matchAll(/<link rel="preload" href="\.\/assets\/([^"]+)" as="font" type="font\/woff2" crossorigin>/g)].map((m) => m[1]);
  assert.deepEqual(preloads.map((n) => n.replace(/-\w+\.woff2$/, "")).sort(), used.filter((n) => /-latin-\d+-normal$/.test(n)).sort());
  for (const name of preloads) assert.ok(assets.includes(name), name);
  assert.ok(html.indexOf('rel="preload"') < html.indexOf("<script"), "fonts before the script");
  assert.match(html, /<title>Veskarn UI<\/title>/);
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "no inline script");
  assert.doesNotMatch(html, /style=/, "no inline style");
});

test("the build refuses modules that import one another in a circle, and leaves no page behind", async () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-circle-"));
  try {
    await assert.rejects(buildPage(out, path.join(WEB, "test/circle/main.js")), (err) => {
      assert.match(err.message, /^the page's modules import one another in a circle:/);
      assert.match(err.message, /test\/circle\/frame\.js -> test\/circle\/screen\.js -> test\/circle\/frame\.js/);
      return true;
    });
    assert.equal(fs.existsSync(path.join(out, "index.html")), false);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

test("the licences chunk loads only when asked, under the page's policy", async () => {
  const run = await PageRun.open(s.browser, s.server, { table: table() });
  await run.tick(3000);
  assert.ok(!s.server.requests.some((p) => p.includes("licences-")), "not loaded at start");
  const name = fs.readdirSync(path.join(DIST, "assets")).find((n) => n.startsWith("licences-"));
  const text = await run.page.evaluate(async (u) => (await import(u)).default, `./assets/${name}`);
  assert.ok(text.startsWith("Veskarn UI is built with the open-source work below, under the licences that follow."));
  for (const part of ["== Fonts ==", "== Icons ==", "== Libraries ==", "Archivo", "Manrope", "JetBrains Mono", "Lucide", "SIL Open Font License", "libsodium", "WebKitGTK", "OpenSSL"]) {
    assert.ok(text.includes(part), part);
  }
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("the preloaded fonts load under the page's policy and are the ones the screen uses", async () => {
  const before = s.server.requests.length;
  const run = await PageRun.open(s.browser, s.server, { table: table() });
  await run.settle();
  await run.page.evaluate(() => document.fonts.ready);
  const loaded = await run.page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`));
  for (const face of ["Archivo 800", "Manrope 400", "Manrope 600"]) assert.ok(loaded.includes(face), `${face}: ${loaded.join(", ")}`);
  const fonts = s.server.requests.slice(before).filter((p) => p.endsWith(".woff2"));
  assert.equal(new Set(fonts).size, fonts.length, "each font asked for once");
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("the production policy refuses an inline script", async () => {
  const run = await PageRun.open(s.browser, s.server, { table: table() });
  await run.settle();
  // An allowed inline script would run as it is inserted.
  const ran = await run.page.evaluate(() => {
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.body.append(s);
    return window.__inline;
  });
  assert.equal(ran, undefined);
  await run.close();
});

test("isolation frame: the inline hook is index.js byte for byte and hands its argument on unchanged", async () => {
  const dir = path.join(WEB, "isolation");
  const hook = fs.readFileSync(path.join(dir, "index.js"), "utf8");
  const html = fs.readFileSync(path.join(dir, "index.html"), "utf8");
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.deepEqual(inline, [hook]);
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<meta charset="utf-8">/);

  const frame = await serve(dir);
  // The shell serves the frame with the hash of its inline script in the policy.
  const hash = crypto.createHash("sha256").update(hook).digest("base64");
  const context = await s.browser.newContext();
  const page = await context.newPage();
  await page.route("**/*", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": `default-src 'self'; script-src 'self' 'sha256-${hash}'` } });
  });
  await page.goto(frame.url);
  const same = await page.evaluate(() => {
    const msg = { cmd: "install_all", callback: 1, error: 2, payload: { a: [1] } };
    return window.__VESKARN_ISOLATION_HOOK__(msg) === msg;
  });
  assert.equal(same, true);
  await context.close();
  await frame.close();
});

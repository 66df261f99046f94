// The page against the real command layer (veskarn-invoke), when it is built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { PageRun, suite, WEB } from "./harness.js";
import { Invoke, invokePath, catalogPath, startCatalog, signInThroughSite } from "./invoke.js";
import { table, installView, addon } from "./fixtures.js";

const binary = invokePath();
const skip = binary ? false : "veskarn-invoke is not built (set VESKARN_INVOKE or build it into build/)";

const s = suite();
let data, invoke;
before(() => {
  if (skip) return;
  data = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-page-"));
  invoke = new Invoke(binary, ["--data", data, "--version", "1.8.0"]);
});
after(async () => {
  await invoke?.close();
  if (data) fs.rmSync(data, { recursive: true, force: true });
});

test("start-up and the sign-in screens from the real command layer", { skip }, async () => {
  const run = await PageRun.open(s.browser, s.server, { bridge: (cmd, args) => invoke.call(cmd, args), clock: false });
  await run.page.waitForSelector("#body .ph .h");
  assert.equal(await run.text("#body .ph .h"), "Sign in to get Veskarn UI");
  assert.equal(await run.text("#foot"), "Veskarn UI installs and updates the AddOn, recommended AddOns and configuration for you.");
  await run.page.waitForFunction(() => window.__startup.some((m) => m[0] === "session_state signed_out"));
  assert.ok(invoke.calls.includes("window_started"));
  assert.deepEqual(invoke.calls.filter((c) => c.startsWith("install_")), [], "no install calls while signed out");
  await run.shot("real-sign-in");

  await run.page.click("#body button:has-text('Sign in with Veskarn')");
  await run.page.waitForSelector("#body .ph .h:text-is('Finish signing in in your browser…')");
  assert.ok(invoke.events.some((e) => e.event === "open"), "the back end opened the authorization page");
  await run.shot("real-sign-in-waiting");
  await run.page.click("#body button:has-text('Cancel')");
  await run.page.waitForSelector("#body .ph .h:text-is('Sign in to get Veskarn UI')");
  assert.deepEqual(run.errors, []);
  await run.close();
});

const catalog = catalogPath();
const skipCatalog = skip || (catalog ? false : "veskarn-catalog and its demo data are not built");

test("signing in through the local catalog: the page follows the session to the signed-in frame", { skip: skipCatalog }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-catalog-"));
  const served = await startCatalog(catalog, dir, "mira");
  const harness = new Invoke(binary, ["--data", path.join(dir, "data"), "--site", served.site, "--catalog", served.catalog, "--keys", served.keys, "--version", "1.8.0"]);
  fs.mkdirSync(path.join(dir, "data"));
  try {
    const run = await PageRun.open(s.browser, s.server, { bridge: (cmd, args) => harness.call(cmd, args), clock: false });
    await signInThroughSite(run, harness);
    assert.equal(await run.page.locator("#tabs button[data-tab=creator]").isVisible(), true, "mira is an admin");
    await run.page.click("#tabs button[data-tab=settings]");
    await run.page.click(".snav button:has-text('Account')");
    await run.page.waitForSelector(".spane .acct .badge");
    assert.equal(await run.text(".spane .acct .badge"), "Admin");
    await run.shot("real-signed-in-account");
    await run.page.click(".spane button:has-text('Sign out')");
    await run.page.waitForSelector("#body .ph .h:text-is('Sign in to get Veskarn UI')");
    await run.close();
  } finally {
    await harness.close();
    served.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("a refused folder's notice takes its words from the real app_info: this system's, not Windows's", { skip }, async () => {
  const view = installView({ state: "install_failed", pack: { id: "p", addons: [
    addon("a", "Alpha", { status: "couldnt_write", failure: { cause: "denied", code: 0, kept: true } }),
  ] } });
  const answers = table({ install_state: view, install_refresh: view });
  // app_info from the command layer as built here; the signed-in screens from the fixtures.
  const bridge = (cmd, args) => (cmd === "app_info" ? invoke.call(cmd, args)
    : cmd in answers ? { ok: true, value: answers[cmd] } : { ok: false, refusal: { code: "internal", message: "not in the table" } });
  const run = await PageRun.open(s.browser, s.server, { bridge, clock: false });
  await run.page.waitForSelector(".notices .ib.bad");
  const shown = await run.page.locator(".notices .ib .grow").allTextContents();
  assert.ok(shown.includes("Linux didn't let Veskarn UI change Alpha's folder. Nothing was changed. Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i clears that), then Try again."), shown.join(" | "));
  await run.shot("real-denied-linux");
  await run.close();
});

test("Pick your game with the real command layer: the game picked among several becomes the selected one", { skip: skipCatalog }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-pick-"));
  const served = await startCatalog(catalog, dir, "ana");
  // A folder of the user's own holding Forever and Retail; nothing found anywhere else, so the
  // selected game (Forever) has no folder.
  const wow = path.join(dir, "elsewhere", "World of Warcraft");
  for (const [folder, product] of [["_classic_era_", "wowf"], ["_retail_", "wow"]]) {
    fs.mkdirSync(path.join(wow, folder, "Interface", "AddOns"), { recursive: true });
    fs.writeFileSync(path.join(wow, folder, ".flavor.info"), `Product Flavor!STRING:0\n${product}\n`);
  }
  fs.mkdirSync(path.join(dir, "data"));
  const harness = new Invoke(binary, ["--data", path.join(dir, "data"), "--site", served.site, "--catalog", served.catalog, "--keys", served.keys, "--version", "1.8.0"]);
  try {
    const run = await PageRun.open(s.browser, s.server, { bridge: (cmd, args) => harness.call(cmd, args), clock: false });
    await signInThroughSite(run, harness);
    await run.page.waitForSelector("#body button:has-text('Choose folder…')");
    harness.child.stdin.write(`${JSON.stringify({ pick: wow })}\n`);
    await run.page.click("#body button:has-text('Choose folder…')");
    await run.page.waitForSelector(".modal h2:text-is('Pick your game')");
    await run.page.click(".modal input[name=scan-retail]");
    await run.page.waitForFunction(() => document.querySelector(".modal input[name=scan-retail]")?.checked === true);
    await run.page.click(".modal button:has-text('Done')");
    await run.page.waitForFunction(() => !document.querySelector(".modal") && document.querySelector("#nav .gsw, #nav")?.textContent.includes("Retail"));
    const games = await harness.call("game_list");
    assert.equal(games.value.selected.id, "retail");
    // Retail's own install screen, not the "not found" one of a game without a folder.
    await run.page.waitForFunction(() => {
      const head = document.querySelector("#body .ph .h")?.textContent || "";
      return head && !head.startsWith("Checking") && !document.body.textContent.includes("We couldn't find World of Warcraft.");
    });
    await run.shot("real-pick-your-game-retail");
    assert.deepEqual(run.errors, []);
    await run.close();
  } finally {
    await harness.close();
    served.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the creator's Needs you with the real command layer: a capture listing the program's own add-ons asks nothing about them", { skip: skipCatalog }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-creator-"));
  const served = await startCatalog(catalog, dir, "mira");
  // The creator add-on's capture as the game writes it: it lists VeskarnUI, VeskarnCreator and
  // VeskarnUI_Data among the add-ons.
  const retail = path.join(dir, "games", "World of Warcraft", "_retail_");
  fs.mkdirSync(path.join(retail, "Interface", "AddOns"), { recursive: true });
  fs.writeFileSync(path.join(retail, ".flavor.info"), "Product Flavor!STRING:0\nwow\n");
  const saved = path.join(retail, "WTF", "Account", "ACCOUNT1", "SavedVariables");
  fs.mkdirSync(saved, { recursive: true });
  fs.copyFileSync(path.join(WEB, "test", "data", "VeskarnCreator.lua"), path.join(saved, "VeskarnCreator.lua"));
  fs.mkdirSync(path.join(dir, "data"));
  const harness = new Invoke(binary, ["--data", path.join(dir, "data"), "--site", served.site, "--catalog", served.catalog, "--keys", served.keys, "--version", "1.8.0"]);
  try {
    assert.equal((await harness.call("game_use_folder", { flavor: "retail", folder: retail })).ok, true);
    assert.equal((await harness.call("game_select", { flavor: "retail" })).ok, true);
    const run = await PageRun.open(s.browser, s.server, { bridge: (cmd, args) => harness.call(cmd, args), clock: false });
    await signInThroughSite(run, harness);
    await run.page.click("#tabs button[data-tab=creator]");
    await run.page.waitForSelector(".card .strong:text-is('Needs you')");
    const needsYou = run.page.locator(".card", { has: run.page.locator(".strong:text-is('Needs you')") });
    const rows = await needsYou.locator(".r .name").allTextContents();
    assert.ok(rows.some((r) => r.startsWith("BigWigs")), rows.join(" | "));
    assert.ok(rows.every((r) => !/Veskarn ?UI|VeskarnUI|Veskarn Creator|VeskarnCreator/i.test(r)), rows.join(" | "));
    await run.shot("real-creator-needs-you");
    assert.deepEqual(run.errors, []);
    await run.close();
  } finally {
    await harness.close();
    served.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

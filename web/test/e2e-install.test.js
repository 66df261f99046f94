// One user's whole install run through the real command layer: veskarn-invoke against
// veskarn-catalog's demo data, signed in as mira, with a World of Warcraft folder made here that
// nothing finds on its own, so the user chooses it. Each step leaves a screenshot in test-output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { PageRun, suite, PATIENCE } from "./harness.js";
import { Invoke, invokePath, catalogPath, startCatalog, signInThroughSite } from "./invoke.js";

const binary = invokePath();
const catalog = catalogPath();
const skip = !binary ? "veskarn-invoke is not built (set VESKARN_INVOKE or build it into build/)"
  : !catalog ? "veskarn-catalog and its demo data are not built" : false;

const ACCOUNT = "MIRA1234";
// The rows as the list groups them: the two the user installs by hand, then the managed ones.
const ROWS = ["Lanterns", "Waystone", "Tidemark", "Tidemark Lib", "Veskarn UI"];
const MANAGED = ["Tidemark", "Tidemark Lib", "Veskarn UI"];

// A WoW-shaped installation: the Retail game folder inside "World of Warcraft", with its product
// file, an empty AddOns folder and one account's SavedVariables.
function makeGame(dir) {
  const wow = path.join(dir, "World of Warcraft");
  const retail = path.join(wow, "_retail_");
  fs.mkdirSync(path.join(retail, "Interface", "AddOns"), { recursive: true });
  fs.mkdirSync(path.join(retail, "WTF", "Account", ACCOUNT, "SavedVariables"), { recursive: true });
  fs.writeFileSync(path.join(retail, ".flavor.info"), "Product Flavor!STRING:0\nwow\n");
  return { wow, retail, addons: path.join(retail, "Interface", "AddOns") };
}

const s = suite();
let dir, served, invoke, run, game;
const missing = new Set();
const answered = [];

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-e2e-"));
  game = makeGame(path.join(dir, "games"));
  fs.mkdirSync(path.join(dir, "data"));
  fs.mkdirSync(path.join(dir, "proc")); // no game is running
  served = await startCatalog(catalog, dir, "mira");
  invoke = new Invoke(binary, ["--data", path.join(dir, "data"), "--site", served.site, "--catalog", served.catalog,
    "--keys", served.keys, "--proc", path.join(dir, "proc"), "--version", "1.8.0"]);
});

// Sets a folder immutable or clears that (root on a file system that keeps the flag); whether it took.
const immutable = (folder, on) => spawnSync("chattr", [on ? "+i" : "-i", folder]).status === 0;

after(async () => {
  if (game) immutable(path.join(game.addons, "Tidemark_Options"), false);
  await run?.close();
  await invoke?.close();
  served?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The page's bridge, noting each command the harness does not know.
function bridge(cmd, args) {
  return invoke.call(cmd, args).then((reply) => {
    answered.push({ cmd, reply });
    return reply;
  }, (err) => {
    if (err === "command not found") missing.add(cmd);
    throw err;
  });
}

// What the folder picker answers from now on.
const answerPicker = (folder) => invoke.child.stdin.write(`${JSON.stringify({ pick: folder })}\n`);

const rowNames = () => run.page.locator("#body .pick .nm b").allTextContents();
const rowStatus = (name) => run.page.locator(`#body .pick:has(.nm b:text-is('${name}')) .rstatus`).textContent();
const head = () => run.text("#body .ph .h");

// Waits for the install head to read `title`, or for the page to call a command the harness lacks.
async function headOrMissing(title, command, timeout = PATIENCE) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (missing.has(command)) return false;
    if ((await run.page.locator("#body .ph .h").count()) && (await head()) === title) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the head never read "${title}"; it reads "${await head()}"`);
}

async function until(found, timeout = PATIENCE) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = found();
    if (v) return v;
    if (Date.now() > end) assert.fail(`waited ${timeout / 1000} s for ${found}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const missingMessage = (command) => `veskarn-invoke has no ${command} command yet`;

test("the demo pack from choosing the folder to uninstalling one add-on", { skip }, async (t) => {
  run = await PageRun.open(s.browser, s.server, { bridge, clock: false });

  await t.test("signing in as mira through the local site", async () => {
    await signInThroughSite(run, invoke);
    assert.equal(await run.text("#nav .who .nm"), "Mira");
  });

  await t.test("no game found: the install tab offers to choose the folder", async () => {
    await run.page.waitForSelector("#body .ph .h:text-is(\"We couldn't find World of Warcraft.\")");
    assert.equal(await run.text("#body .ph .sub"), "Scan for games or choose the folder.");
    await run.shot("e2e-install-1-not-found");
  });

  await t.test("choosing the World of Warcraft folder, then Retail in the game menu, shows the demo release ready to install", async () => {
    answerPicker(game.wow);
    await run.page.click("#body button:has-text('Choose folder…')");
    const chosen = await until(() => answered.find((a) => a.cmd === "game_choose_folder"));
    assert.ok(chosen.reply.ok && chosen.reply.value.kept, `the folder was kept: ${JSON.stringify(chosen.reply)}`);
    assert.ok(invoke.events.some((e) => e.event === "pick"), "the folder picker was asked");
    // The folder is stored for Retail while the selected game stays as it was (Forever here).
    const games = await invoke.call("games_state");
    assert.deepEqual(games.value.games.map((g) => [g.id, g.path]), [["retail", game.retail]]);
    await run.shot("e2e-install-2-folder-chosen");

    await run.page.click("#game button.game");
    await run.page.click("#game .gmenu button[data-game=retail]");
    await run.page.waitForSelector("#body .ph .h:text-is('Ready to install')");
    assert.equal(await run.text("#game .gname"), "Retail");
    assert.deepEqual(await rowNames(), ROWS);
    assert.equal(await run.text("#body .ph .sub"), "3 AddOns to install · 2 to install yourself");
    assert.equal(await run.text("#body .ph button.pri"), "Install 3 AddOns");
    for (const name of MANAGED) assert.equal(await rowStatus(name), "Install", `${name}'s action`);
    // Both rows to install by hand lead to a page: Lanterns, from GitHub, to its repository.
    for (const name of ["Lanterns", "Waystone"]) {
      assert.equal(await run.page.locator(`#body .pick:has(.nm b:text-is('${name}')) button:has-text('Open page')`).count(), 1, `${name}'s Open page`);
    }
    assert.match(await run.text("#foot"), /Setup published .* · Release 1/);
    await run.shot("e2e-install-3-ready");
  });

  await t.test("installing everything leaves every row up to date", async (st) => {
    await run.page.click("#body .ph button.pri");
    if (!(await headOrMissing("Up to date", "install_all"))) {
      st.skip(missingMessage("install_all"));
      return;
    }
    for (const name of MANAGED) assert.equal(await rowStatus(name), "Up to date", `${name}'s status`);
    for (const folder of ["VeskarnUI", "Tidemark", "Tidemark_Options", "TidemarkLib"]) {
      assert.ok(fs.existsSync(path.join(game.addons, folder)), `${folder} is in the AddOns folder`);
    }
    // The first install asks the user to finish in game once.
    await run.page.waitForSelector(".modal h2:text-is('Finish setting up in game')");
    assert.equal(await run.text(".modal p"), "Start WoW Retail, then type /vsk to finish setting up.");
    await run.shot("e2e-install-4-finish-in-game");
    await run.page.click(".modal button:has-text('OK')");
    await run.page.waitForFunction(() => !document.querySelector(".modal"));
    await run.shot("e2e-install-5-up-to-date");
  });

  await t.test("uninstalling Tidemark moves its folders out of the AddOns folder and unticks it", async (st) => {
    if (missing.has("install_all")) {
      st.skip(missingMessage("install_all"));
      return;
    }
    await run.page.click("#body button[aria-label='More for Tidemark']");
    await run.page.click("#body .menu button:has-text('Uninstall…')");
    await run.page.waitForSelector(".modal h2:text-is('Uninstall Tidemark?')");
    await run.shot("e2e-install-6-uninstall-dialog");
    // First the system refuses to move Tidemark's second folder: nothing changes, the row says so
    // and where, and its Try again uninstalls once the folder can be moved.
    const options = path.join(game.addons, "Tidemark_Options");
    const refused = immutable(options, true);
    await run.page.click(".modal button:has-text('Uninstall')");
    if (refused) {
      await headOrMissing("Tidemark wasn't uninstalled", "install_uninstall");
      assert.equal(await rowStatus("Tidemark"), "Couldn't uninstall");
      for (const folder of ["Tidemark", "Tidemark_Options"]) assert.ok(fs.existsSync(path.join(game.addons, folder)), `${folder} stays`);
      const notices = await run.page.locator(".notices .ib .grow").allTextContents();
      assert.ok(notices.some((t) => t.includes("Tidemark's folder Tidemark_Options.") && t.endsWith("then uninstall it again.")), notices.join(" | "));
      await run.shot("e2e-install-6b-uninstall-refused");
      assert.ok(immutable(options, false));
      await run.page.click("#body .pick:has(.nm b:text-is('Tidemark')) button:has-text('Try again')");
    }
    const end = Date.now() + PATIENCE;
    while (fs.existsSync(path.join(game.addons, "Tidemark")) && !missing.has("install_uninstall") && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 100));
    }
    if (missing.has("install_uninstall")) {
      st.skip(missingMessage("install_uninstall"));
      return;
    }
    for (const folder of ["Tidemark", "Tidemark_Options"]) {
      assert.ok(!fs.existsSync(path.join(game.addons, folder)), `${folder} left the AddOns folder`);
    }
    assert.ok(fs.existsSync(path.join(game.addons, "TidemarkLib")), "the library stays");
    await run.page.waitForSelector("#body .pick.dim:has(.nm b:text-is('Tidemark'))");
    assert.equal(await head(), "Up to date");
    assert.equal(await rowStatus("Tidemark"), "Not managed");
    for (const name of ["Tidemark Lib", "Veskarn UI"]) assert.equal(await rowStatus(name), "Up to date", `${name}'s status`);
    await run.shot("e2e-install-7-uninstalled");
  });

  await t.test("the settings and creator tabs over the same back end", async () => {
    await run.page.click("#tabs button[data-tab=settings]");
    await run.page.waitForSelector(".spane");
    await run.shot("e2e-settings-general");
    await run.page.click(".snav button:has-text('Games')");
    await run.page.waitForSelector(".spane .inst[data-game=retail]");
    assert.match(await run.text(".spane .inst[data-game=retail]"), /Retail/);
    assert.match(await run.text(".spane .inst[data-game=retail]"), /World of Warcraft\/_retail_/);
    await run.shot("e2e-settings-games");
    await run.page.click("#tabs button[data-tab=creator]");
    await run.page.waitForSelector("#body .ph .h, #body .blk");
    await run.shot("e2e-creator");
  });

  assert.deepEqual(run.errors, []);
  assert.deepEqual(run.outside, []);
});

// One user's whole install run through the real command layer: veskarn-invoke against
// veskarn-catalog's demo data, signed in as mira, with a World of Warcraft folder made here that
// nothing finds on its own, so the user chooses it. A run fails for real with the catalog stopped
// (then started again on the same ports, with the same keys and sign-ins). Each step leaves a
// screenshot in test-output.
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

// A command the page called that veskarn-invoke does not have: the page and the command layer
// have parted, so the test fails by the command's name rather than pass over what follows.
function noneMissing() {
  if (missing.size) assert.fail(`the page called ${[...missing].join(", ")}, which veskarn-invoke does not have`);
}

// Waits for the install head to read `title`, failing at once when the page calls a command the
// harness lacks.
async function headReads(title, timeout = PATIENCE) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    noneMissing();
    if ((await run.page.locator("#body .ph .h").count()) && (await head()) === title) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the head never read "${title}"; it reads "${await head()}"`);
}

async function until(found, timeout = PATIENCE) {
  const end = Date.now() + timeout;
  for (;;) {
    noneMissing();
    const v = found();
    if (v) return v;
    if (Date.now() > end) assert.fail(`waited ${timeout / 1000} s for ${found}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The answers the page had to one command, from the n-th call on.
const answersTo = (command, from = 0) => answered.filter((a) => a.cmd === command).slice(from);
const onDisk = (folder) => fs.existsSync(path.join(game.addons, folder));

test("the demo pack from choosing the folder through uninstalling, a failed run and an automatic update", { skip }, async (t) => {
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

  await t.test("installing everything leaves every row up to date", async () => {
    await run.page.click("#body .ph button.pri");
    await headReads("Up to date");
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

  await t.test("uninstalling Tidemark moves its folders out of the AddOns folder and unticks it", async () => {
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
      await headReads("Tidemark wasn't uninstalled");
      assert.equal(await rowStatus("Tidemark"), "Couldn't uninstall");
      for (const folder of ["Tidemark", "Tidemark_Options"]) assert.ok(onDisk(folder), `${folder} stays`);
      const notices = await run.page.locator(".notices .ib .grow").allTextContents();
      assert.ok(notices.some((t) => t.includes("Tidemark's folder Tidemark_Options.") && t.endsWith("then uninstall it again.")), notices.join(" | "));
      await run.shot("e2e-install-6b-uninstall-refused");
      assert.ok(immutable(options, false));
      await run.page.click("#body .pick:has(.nm b:text-is('Tidemark')) button:has-text('Try again')");
    }
    await until(() => !onDisk("Tidemark"));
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

  await t.test("a run while the catalog is down fails; the head's Try again, with the catalog back, installs Tidemark", async () => {
    await run.page.click("#body input[aria-label='Include Tidemark']");
    await run.page.waitForSelector("#body .pick:has(.nm b:text-is('Tidemark')) .rstatus button:has-text('Install')");
    assert.equal(await head(), "Updates available");
    assert.equal(await run.text("#body .ph button.pri"), "Install 1 AddOn");
    // The catalog is away for the length of one run: nothing of Tidemark can be downloaded.
    const ports = served.ports;
    await served.stop();
    await run.page.click("#body .ph button.pri");
    await headReads("The update didn't finish");
    assert.equal(await run.text("#body .ph .sub"), "Your AddOns were left as they were. Everything else is installed.");
    assert.equal(await rowStatus("Tidemark"), "Couldn't download");
    assert.deepEqual(await run.page.locator("#notices .ib.bad .grow").allTextContents(), ["Tidemark couldn't be downloaded."]);
    for (const name of ["Tidemark Lib", "Veskarn UI"]) assert.equal(await rowStatus(name), "Up to date", `${name}'s status`);
    assert.ok(!onDisk("Tidemark") && !onDisk("Tidemark_Options"), "nothing of Tidemark is in the AddOns folder");
    assert.ok(onDisk("TidemarkLib") && onDisk("VeskarnUI"), "what was installed stays");
    await run.shot("e2e-install-8-catalog-down");

    // The catalog back, the whole run again would still pass Tidemark by as failed: only the
    // head's Try again forgets the failure first.
    served = await startCatalog(catalog, dir, "mira", ports);
    const allBefore = answersTo("install_all").length;
    await run.page.click("#body .ph button:has-text('Try again')");
    await headReads("Up to date");
    const retried = answersTo("install_try_again");
    assert.equal(retried.length, 1, "the head's Try again sent install_try_again");
    assert.ok(retried[0].reply.ok, `install_try_again answered a view: ${JSON.stringify(retried[0].reply)}`);
    assert.equal(answersTo("install_all", allBefore).length, 0, "and no install_all");
    for (const name of MANAGED) assert.equal(await rowStatus(name), "Up to date", `${name}'s status`);
    for (const folder of ["Tidemark", "Tidemark_Options", "TidemarkLib", "VeskarnUI"]) assert.ok(onDisk(folder), `${folder} is in the AddOns folder`);
    await run.shot("e2e-install-9-tried-again");
  });

  await t.test("with setup updates installed automatically, the beta release is installed by the page itself", async () => {
    const resumedBefore = answersTo("install_resume").length;
    const allBefore = answersTo("install_all").length;
    await run.page.click("#tabs button[data-tab=settings]");
    await run.page.click(".snav button:has-text('Updates')");
    // The beta release first: until automatic updates are on, it only waits for a click.
    for (const label of ["Get beta setup releases", "Install setup updates automatically"]) {
      await run.page.click(`.spane button[aria-label='${label}']`);
      await run.page.waitForSelector(`.spane button[aria-label='${label}'][aria-checked=true]`);
    }
    await run.page.click("#tabs button[data-tab=install]");
    // Release 2 on the beta channel brings a newer Veskarn UI: the facts say the update is ready,
    // and the page starts it with no click.
    const resumed = await until(() => answersTo("install_resume", resumedBefore).find((a) => a.reply.ok && a.reply.value.state === "up_to_date"));
    assert.equal(resumed.reply.value.veskarnVersion, 13);
    assert.equal(answersTo("install_all", allBefore).length, 0, "the page sent no install_all");
    await headReads("Up to date");
    assert.equal(await run.text("#body .ph .sub"), "Updates install automatically while Veskarn UI is running. Install Lanterns and Waystone yourself, from the list.");
    for (const name of MANAGED) assert.equal(await rowStatus(name), "Up to date", `${name}'s status`);
    assert.match(fs.readFileSync(path.join(game.addons, "VeskarnUI", "VeskarnUI.toc"), "utf8"), /^## X-Veskarn-Version: 13$/m, "the VeskarnUI folder holds build 13");
    assert.match(await run.text("#foot"), /Release 2/);
    await run.shot("e2e-install-10-resumed");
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

  noneMissing();
  assert.deepEqual(run.errors, []);
  assert.deepEqual(run.outside, []);
});

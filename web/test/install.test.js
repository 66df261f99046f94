import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon, session } from "./fixtures.js";

const s = suite();

async function open(view, extra = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table({ install_state: view, install_refresh: view, ...extra }) });
  await run.settle();
  return run;
}

const heads = (run) => run.page.evaluate(() => {
  const ph = document.querySelector("#body .ph");
  return {
    title: ph.querySelector(".h").textContent,
    sub: ph.querySelector(".sub")?.textContent ?? null,
    buttons: [...ph.querySelectorAll("button")].map((b) => b.textContent),
    notices: [...document.querySelectorAll(".notices .ib .grow")].map((g) => g.textContent),
  };
});

const updates = [
  addon("details", "Details! Damage Meter", { status: "update_available", installedVersion: "1.0", latestVersion: "1.1" }),
  addon("plater", "Plater Nameplates", { status: "update_available", installedVersion: "2.0", latestVersion: "2.1" }),
  addon("bigwigs", "BigWigs Bossmods", { status: "missing", installedVersion: null, latestVersion: "9.0", onDisk: false }),
  addon("omnicc", "OmniCC"),
];

test("every install state: its head and main button", async () => {
  const cases = [
    ["not_found", installView({ state: "not_found", pack: null }), "We couldn't find World of Warcraft.", "Scan for games or choose the folder.", ["Scan for games", "Choose folder…"]],
    ["update_needed", installView({ state: "update_needed", pack: null }), "Update Veskarn UI to install this version.", "A newer Veskarn UI is needed. It shows here once it's downloaded.", []],
    ["no_pack", installView({ state: "no_pack", pack: null }), "Nothing to install yet.", null, []],
    ["no_pack with tools", installView({ state: "no_pack", pack: null, tools: "install" }), "Nothing to install yet.", "To make this game's setup, install Veskarn UI and Veskarn Creator, then type /vskc in game.", ["Install Veskarn Creator"]],
    ["not_ours", installView({ state: "not_ours", pack: null }), "The update didn't finish", "A VeskarnUI folder that isn't Veskarn UI's is in your AddOns. Nothing was changed.", ["Try again"]],
    ["ready_install", installView({ state: "ready_install", veskarn: "missing", veskarnVersion: null }), "Ready to install", "1 AddOn to install · 4 already installed", ["Install 1 AddOn"]],
    ["ready_install with something else where an add-on goes", installView({ state: "ready_install", veskarn: "missing", veskarnVersion: null, pack: { id: "p", addons: [
      addon("lib", "Tidemark Lib", { status: "installed_separately", onDisk: false }), addon("mine", "Mine", { status: "installed_separately" }), addon("omnicc", "OmniCC")] } }),
      "Ready to install", "1 AddOn to install · 2 already installed", ["Install 1 AddOn"]],
    ["update_available", installView({ state: "update_available", automatic: false, pack: { id: "p", addons: updates } }), "Updates available", "2 updates · 1 new AddOn", ["Update 3 AddOns"]],
    ["update_available with a manager", installView({ state: "update_available", automatic: false, updaters: [{ id: "wowup", name: "WowUp", site: "WowUp", confirmed: true }],
      pack: { id: "p", addons: [...updates, addon("dbm", "DBM", { status: "outside_behind", updatedBy: "WowUp" })] } }),
      "4 AddOn updates available", "3 with Veskarn UI · 1 with WowUp", ["Open WowUp", "Update 3 AddOns"]],
    ["install_failed", installView({ state: "install_failed", pack: { id: "p", addons: [addon("a", "Alpha", { status: "couldnt_verify" }), addon("b", "Beta", { status: "couldnt_download" })] } }),
      "The update didn't finish", "Your AddOns were left as they were. Everything else is installed.", ["Try again"]],
    ["install_failed with an add-on not in place and no run failed", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("lib", "Tidemark Lib", { status: "installed_separately", onDisk: false }), addon("omnicc", "OmniCC")] } }),
      "Tidemark Lib isn't in place", "What stands where its folder goes isn't an AddOn the game loads. Use Veskarn's version on its row to back that up and install it.", []],
    ["install_failed with two add-ons not in place", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("lib", "Tidemark Lib", { status: "installed_separately", onDisk: false }), addon("opt", "Options", { status: "changed_locally", onDisk: false })] } }),
      "2 AddOns aren't in place", "What stands where their folders go isn't an AddOn the game loads. Use Veskarn's version on their rows to back that up and install them.", []],
    // What stands there, as the view says: the game may load a letter-case twin or a link.
    ["install_failed with an add-on's letter-case twin in its place", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("tidemark", "Tidemark", { status: "installed_separately", onDisk: false, stands: "twin" }), addon("omnicc", "OmniCC")] } }),
      "Tidemark isn't in place", "A folder of the same name in other letter case stands where its folder goes. Use Veskarn's version on its row to back that up and install it.", []],
    ["install_failed with a link in an add-on's place", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("tidemark", "Tidemark", { status: "installed_separately", onDisk: false, stands: "link" }), addon("omnicc", "OmniCC")] } }),
      "Tidemark isn't in place", "Its folder is a link to another place. Use Veskarn's version on its row to back that up and install it.", []],
    ["install_failed with another add-on's folder where one of its folders goes", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("demo", "Demo", { status: "installed_separately", onDisk: false, stands: "addon" }), addon("omnicc", "OmniCC")] } }),
      "Demo isn't in place", "Another AddOn's folder stands where one of its folders goes. Use Veskarn's version on its row to back that up and install it.", []],
    ["install_failed with two add-ons' twins in their places", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("tidemark", "Tidemark", { status: "installed_separately", onDisk: false, stands: "twin" }), addon("opt", "Options", { status: "changed_locally", onDisk: false, stands: "twin" })] } }),
      "2 AddOns aren't in place", "Folders of the same names in other letter case stand where their folders go. Use Veskarn's version on their rows to back that up and install them.", []],
    ["install_failed with a link and a twin in two add-ons' places", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("tidemark", "Tidemark", { status: "installed_separately", onDisk: false, stands: "link" }), addon("opt", "Options", { status: "changed_locally", onDisk: false, stands: "twin" })] } }),
      "2 AddOns aren't in place", "Something else stands where their folders go. Use Veskarn's version on their rows to back that up and install them.", []],
    ["install_failed with an add-on not in place beside one that failed", installView({ state: "install_failed", pack: { id: "p", addons: [
      addon("lib", "Tidemark Lib", { status: "installed_separately", onDisk: false }), addon("b", "Beta", { status: "couldnt_download" })] } }),
      "The update didn't finish", "Your AddOns were left as they were.", ["Try again"]],
    ["outside_updates", installView({ state: "outside_updates", pack: { id: "p", addons: [addon("dbm", "DBM", { status: "outside_behind" })] } }),
      "An update for DBM", "Veskarn UI is up to date. Update these where you installed them.", []],
    ["up_to_date", installView(), "Up to date", "Updates install automatically while Veskarn UI is running.", []],
    ["up_to_date with four to install yourself", installView({ automatic: false, pack: { id: "p", addons: ["a", "b", "c", "d"].map((k) => addon(k, k.toUpperCase(), { manual: true, onDisk: false, status: "manual_install" })) } }),
      "Up to date", "4 AddOns to install yourself, from the list.", []],
    ["up_to_date with two to install yourself", installView({ automatic: false, pack: { id: "p", addons: ["a", "b"].map((k) => addon(k, k.toUpperCase(), { manual: true, onDisk: false, status: "manual_install" })) } }),
      "Up to date", "Install A and B yourself, from the list.", []],
    ["an unknown state word", installView({ state: "something_new" }), "Up to date", "Updates install automatically while Veskarn UI is running.", []],
  ];
  for (const [name, view, title, sub, buttons] of cases) {
    const run = await open(view);
    const h = await heads(run);
    assert.equal(h.title, title, name);
    assert.equal(h.sub, sub, name);
    assert.deepEqual(h.buttons, buttons, name);
    await run.shot(`install-${name.replace(/\W+/g, "-")}`);
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

test("install_failed notices: what could not be verified, downloaded or written", async () => {
  const view = installView({
    state: "install_failed", drive: null,
    pack: { id: "p", addons: [
      addon("a", "Alpha", { status: "couldnt_verify" }),
      addon("b", "Bravo", { status: "couldnt_download" }),
      addon("c", "Charlie", { status: "couldnt_write", failure: { cause: "in_use", code: 32, kept: true } }),
      addon("d", "Delta", { status: "couldnt_write", failure: { cause: "in_use", code: 32, kept: true } }),
      addon("e", "Echo", { status: "couldnt_write", failure: { cause: "read_only", code: 30, kept: false } }),
      addon("f", "Foxtrot", { status: "couldnt_write", failure: { cause: "unknown", code: 1450, kept: false } }),
      addon("g", "Golf", { status: "couldnt_write", failure: { cause: "denied", code: 5, kept: false } }),
    ] },
  });
  const run = await open(view);
  const h = await heads(run);
  assert.equal(h.sub, "Everything else is installed.");
  assert.deepEqual(h.notices.sort(), [
    "Alpha couldn't be verified, so nothing was installed.",
    "Bravo couldn't be downloaded.",
    "Charlie and Delta couldn't be updated: another program has one of their files open. Nothing was changed. Close World of Warcraft or the program, then Try again.",
    "The game's drive is read-only, so Echo couldn't be installed.",
    "Foxtrot couldn't be installed for an unknown reason. Try again; if it keeps happening, tell us code W-1450.",
    "Windows didn't let Veskarn UI change Golf's folder. If Windows Security says it blocked a change, allow Veskarn UI there; otherwise close programs that may have the folder open, then Try again.",
  ].sort());
  await run.close();
});

test("a whole-pack run: one queued item for two clicks, progress 4 of 5, polls every 500 ms and not after", async () => {
  const pack = { id: "p", addons: [
    addon("a", "Alpha", { status: "update_available" }), addon("b", "Bravo", { status: "update_available" }),
    addon("c", "Charlie", { status: "update_available" }), addon("d", "Delta", { status: "missing", onDisk: false }),
  ] };
  const view = installView({ state: "update_available", automatic: false, veskarn: "update_available", veskarnBuild: "3.5.0", pack });
  const run = await open(view, { install_all: { $hold: true }, install_progress: { done: 2, total: 4, key: "c", percent: null } });
  const main = run.page.locator("#body .ph button:has-text('Update 5 AddOns')");
  await main.click();
  await run.settle();
  assert.equal((await run.calls("install_all")).length, 1);
  await run.tick(1000);
  let h = await heads(run);
  assert.equal(h.title, "Updating…");
  assert.equal(h.sub, "4 of 5");
  assert.deepEqual(h.buttons, ["Updating… 4 of 5"]);
  assert.equal(await run.page.locator("#body .ph button").isDisabled(), true);
  // the running row sweeps; rows still to come wait without a Cancel
  assert.equal(await run.text(".pick[data-key=c] .chip"), "Updating…");
  assert.equal(await run.page.locator(".pick[data-key=c] .rowprog.unknown").count(), 1);
  assert.equal(await run.text(".pick[data-key=d] .chip"), "Waiting");
  assert.equal(await run.page.locator(".pick[data-key=d] button:has-text('Cancel')").count(), 0);
  await run.set("install_progress", { done: 0, total: 4, key: "veskarnui", percent: 40 });
  await run.tick(500);
  assert.equal((await heads(run)).sub, "1 of 5");
  assert.equal(await run.text(".pick[data-key=veskarnui] .chip"), "Updating · 40%");
  await run.page.screenshot({ path: "test-output/install-running.png" });

  const polls = (await run.calls("install_progress")).map((c) => c.t);
  for (let i = 1; i < polls.length; i++) assert.equal(polls[i] - polls[i - 1], 500);
  await run.set("install_state", installView({ toLoad: "reload" }));
  await run.release("install_all", installView({ toLoad: "reload" }));
  await run.settle();
  const count = (await run.calls("install_progress")).length;
  await run.tick(3000);
  assert.equal((await run.calls("install_progress")).length, count, "no poll after the run");
  h = await heads(run);
  assert.equal(h.title, "Up to date");
  assert.ok(h.notices.includes("Done. Type /reload in game."), h.notices.join("|"));
  await run.close();
});

test("a refused install shows its message; signed_out ends the run quietly", async () => {
  const view = installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [addon("a", "Alpha", { status: "update_available" })] } });
  let run = await open(view, { install_all: { $refuse: { code: "disk_full", message: "There isn't enough free space on the game's drive. Free up space, then Try again." } } });
  await run.page.click("#body .ph button:has-text('Update 1 AddOn')");
  await run.settle();
  await run.tick(1000);
  assert.ok((await heads(run)).notices.includes("There isn't enough free space on the game's drive. Free up space, then Try again."));
  await run.close();

  run = await open(view, { install_all: { $refuse: { code: "signed_out", message: "You're signed out." } } });
  await run.page.click("#body .ph button:has-text('Update 1 AddOn')");
  await run.settle();
  await run.tick(1000);
  assert.deepEqual((await heads(run)).notices, []);
  await run.close();
});

test("a run's Done. belongs to the session that ran it: signing out and in again does not bring it back", async () => {
  const view = installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [addon("a", "Alpha", { status: "update_available" })] } });
  const run = await open(view, { install_all: installView() });
  const shown = () => run.page.evaluate(() => [...document.querySelectorAll(".notices .ib .grow")].map((g) => g.textContent));
  await run.set("install_state", installView());
  await run.page.click("#body .ph button:has-text('Update 1 AddOn')");
  await run.settle();
  await run.tick(1000);
  assert.deepEqual(await shown(), ["Done."]);
  // The notice closes by itself, and stays closed while the Install tab keeps making it.
  await run.tick(7000);
  assert.deepEqual(await shown(), []);
  await run.set("session_state", session("signed_out"));
  await run.tick(1000);
  assert.equal(await run.text("#body .h"), "Sign in to get Veskarn UI");
  await run.set("session_state", session());
  await run.tick(1000);
  assert.equal(await run.text("#body .ph .h"), "Up to date");
  assert.deepEqual(await shown(), []);
  await run.close();
});

test("update_ready starts the run itself, and a failed automatic run is not repeated for the same pack", async () => {
  const view = installView({ state: "update_ready", pack: { id: "p", addons: [addon("a", "Alpha", { status: "update_available" })] } });
  const run = await open(view, { install_resume: { $refuse: { code: "write_failed", message: "Veskarn UI couldn't write the AddOns." } } });
  await run.tick(6000);
  assert.equal((await run.calls("install_resume")).length, 1);
  await run.close();
});

test("the row list: own row first among equals, pressing rows first, group headers from 9 rows", async () => {
  const few = Array.from({ length: 7 }, (_, i) => addon(`k${i}`, `Addon ${i + 1}`));
  let run = await open(installView({ pack: { id: "p", addons: few } }));
  assert.equal(await run.page.locator(".grp").count(), 0);
  await run.close();
  const many = [...few, addon("z", "Zed", { status: "update_available" }), addon("y", "Yak", { status: "update_available" })];
  run = await open(installView({ state: "update_available", automatic: false, pack: { id: "p", addons: many } }));
  const groups = await run.page.locator(".grp").allTextContents();
  assert.deepEqual(groups, ["Will update · 2", "Installed · 8"]);
  const first = await run.page.locator(".pick .nm b").first().textContent();
  assert.equal(first, "Yak");
  await run.close();
});

test("uninstall from a row menu asks first, then queues the uninstall under the row's key", async () => {
  const run = await open(installView(), { install_uninstall: installView() });
  await run.page.click(".pick[data-key=omnicc] button.more");
  await run.tick(20); // the menu is placed on the next animation frame
  await run.page.click(".rmenu button:has-text('Uninstall…')");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Uninstall OmniCC?");
  assert.equal(await run.page.evaluate(() => document.activeElement.textContent), "Cancel");
  await run.page.click(".modal button:has-text('Uninstall')");
  await run.settle();
  assert.deepEqual((await run.calls("install_uninstall")).map((c) => c.args), [{ addon: "omnicc" }]);
  await run.close();
});

test("names from outside are text: an add-on called <img onerror> shows literally", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">`;
  const run = await open(installView({ pack: { id: "p", addons: [addon("x", evil)] } }));
  assert.equal(await run.text(".pick[data-key=x] .nm b"), evil);
  assert.equal(await run.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await run.text(".pick[data-key=x] .icon.tile"), "IM");
  await run.close();
});

test("first start without a cached view: Checking WoW and the game's name until the first answer; fetch errors", async () => {
  const run = await PageRun.open(s.browser, s.server, { table: table({ install_state: { $hold: true }, install_refresh: { $hold: true } }) });
  await run.settle();
  assert.equal(await run.text("#body .ph .h"), "Checking WoW Retail…");
  assert.equal(await run.page.locator("#body .ph .spinner").count(), 1);
  await run.release("install_state", { $refuse: { code: "catalog_unreachable", message: "Veskarn UI can't reach its catalog right now." } });
  await run.settle();
  assert.equal(await run.text("#body .ph .h"), "Couldn't check what to install.");
  assert.equal(await run.text("#body .ph .sub"), "Veskarn UI can't reach its catalog right now.");
  await run.close();
});

test("a row menu opened by a right click near the window's corner stays 8 px inside", async () => {
  const run = await open(installView());
  const row = run.page.locator(".pick[data-key=omnicc]");
  await row.click({ button: "right", position: { x: 1000, y: 20 } });
  await run.tick(20);
  const box = await run.page.locator(".rmenu.at").boundingBox();
  assert.ok(box.x >= 8 && box.x + box.width <= 1100 - 8, JSON.stringify(box));
  assert.deepEqual(await run.page.locator(".rmenu.at button").allTextContents(), ["Open folder", "View on CurseForge", "Reinstall", "Uninstall…"]);
  await run.page.keyboard.press("Escape");
  await run.settle();
  assert.equal(await run.page.locator(".rmenu").count(), 0);
  await run.close();
});

test("Install yourself rows: Open page for a CurseForge project and for a GitHub repository, none without either", async () => {
  const yourself = (key, name, extra) => addon(key, name, { manual: true, onDisk: false, status: "manual_install", installedVersion: null, latestVersion: null, ...extra });
  const run = await open(installView({ automatic: false, pack: { id: "p", addons: [
    yourself("waystone", "Waystone", { distributionOff: true }),
    yourself("lanterns", "Lanterns", { hasPage: false, hasRepository: true }),
    yourself("oddity", "Oddity", { hasPage: false }),
  ] } }), { install_open_page: null });
  const cases = [
    ["waystone", ["Open page"], ["View on CurseForge", "Don't remind me"]],
    ["lanterns", ["Open page"], ["View on GitHub", "Don't remind me"]],
    ["oddity", [], ["Don't remind me"]],
  ];
  for (const [key, buttons, menu] of cases) {
    const row = run.page.locator(`.pick[data-key=${key}]`);
    assert.deepEqual(await row.locator("button:has-text('Open page')").allTextContents(), buttons, key);
    await row.click({ button: "right", position: { x: 200, y: 10 } });
    await run.tick(20);
    assert.deepEqual(await run.page.locator(".rmenu.at button").allTextContents(), menu, key);
    await run.page.keyboard.press("Escape");
    await run.settle();
  }
  await run.shot("install-yourself-open-page");
  await run.page.locator(".pick[data-key=lanterns] button:has-text('Open page')").click();
  await run.settle();
  assert.deepEqual((await run.calls("install_open_page")).map((c) => c.args), [{ addon: "lanterns" }]);
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("a page the browser didn't open: the refusal's words under the row that asked, with its address to copy when known", async () => {
  const yourself = (key, name, extra) => addon(key, name, { manual: true, onDisk: false, status: "manual_install", installedVersion: null, latestVersion: null, ...extra });
  const view = installView({ automatic: false, pack: { id: "p", addons: [
    yourself("waystone", "Waystone", { distributionOff: true }),
    yourself("lanterns", "Lanterns", { hasPage: false, hasRepository: true }),
    addon("omnicc", "OmniCC"),
  ] } });
  const words = "The page couldn't be opened in your browser.";
  const refused = (address) => ({ $refuse: { code: "link_unavailable", message: words, ...(address ? { address } : {}) } });
  const byButton = (key) => (run) => run.page.locator(`.pick[data-key=${key}] button:has-text('Open page')`).click();
  const byMenu = (key, item) => async (run) => {
    await run.page.locator(`.pick[data-key=${key}]`).click({ button: "right", position: { x: 200, y: 10 } });
    await run.tick(20);
    await run.page.click(`.rmenu.at button:has-text('${item}')`);
  };
  const waystone = "https://www.curseforge.com/wow/addons/waystone";
  // [what, how it is asked for, the row, the address the refusal carries]
  const cases = [
    ["an install-yourself row's Open page", byButton("waystone"), "waystone", waystone],
    ["its GitHub page from the row menu", byMenu("lanterns", "View on GitHub"), "lanterns", "https://github.com/example/lanterns"],
    ["a managed row's CurseForge page from the row menu", byMenu("omnicc", "View on CurseForge"), "omnicc", "https://www.curseforge.com/wow/addons/omnicc"],
    ["a page with no address known", byButton("waystone"), "waystone", null],
  ];
  for (const [what, ask, key, address] of cases) {
    const run = await open(view, { install_open_page: refused(address) });
    await ask(run);
    await run.settle();
    const note = run.page.locator(`.pick[data-key=${key}] + .rownote`);
    assert.equal(await note.count(), 1, what);
    assert.equal(await run.page.locator(".rownote").count(), 1, what);
    assert.equal(await note.locator("p").textContent(), address ? `${words} Open this address in a browser yourself.` : words, what);
    assert.equal(await note.locator("textarea").count(), address ? 1 : 0, what);
    if (address) {
      assert.equal(await note.locator("textarea").inputValue(), address, what);
      assert.deepEqual(await note.locator("button").allTextContents(), ["Copy address", "Close"], what);
    }
    if (key === "waystone" && address) await run.shot("install-page-not-opened");
    // Closed, it is gone; a page that opens takes it away too.
    await note.locator("button:has-text('Close')").click();
    await run.settle();
    assert.equal(await run.page.locator(".rownote").count(), 0, what);
    assert.deepEqual(run.errors, [], what);
    await run.close();
  }
  const run = await open(view, { install_open_page: refused(waystone) });
  await byButton("waystone")(run);
  await run.settle();
  assert.equal(await run.page.locator(".rownote").count(), 1);
  await run.set("install_open_page", null);
  await byButton("waystone")(run);
  await run.settle();
  assert.equal(await run.page.locator(".rownote").count(), 0);
  await run.close();
});

test("an admin's own row names the creator tools its Update installs, before and after", async () => {
  const cases = [
    ["a player: no tools", { veskarn: "up_to_date", veskarnVersion: 12, veskarnBuild: 12, toolsVersion: null, toolsBuild: null }, "Required · Version 12"],
    ["tools to install", { veskarn: "update_available", veskarnVersion: 12, veskarnBuild: 12, toolsVersion: null, toolsBuild: 6 }, "Required · Version 12 · Creator tools to install"],
    ["tools to update", { veskarn: "update_available", veskarnVersion: 12, veskarnBuild: 12, toolsVersion: 5, toolsBuild: 6 }, "Required · Version 12 · Creator tools 6 available"],
    ["both to update", { veskarn: "update_available", veskarnVersion: 12, veskarnBuild: 13, toolsVersion: 5, toolsBuild: 6 }, "Required · Version 13 available · Creator tools 6 available"],
    ["after the run", { veskarn: "up_to_date", veskarnVersion: 12, veskarnBuild: 12, toolsVersion: 6, toolsBuild: 6 }, "Required · Version 12 · Creator tools 6"],
  ];
  for (const [what, view, sub] of cases) {
    const run = await open(installView(view), { session_state: session("admin") });
    assert.equal(await run.text(".pick[data-key=veskarnui] .sub"), sub, what);
    if (what === "after the run") await run.shot("own-row-creator-tools");
    await run.close();
  }
});

// A forced read (here the one a view asks for with refreshDue) may take long on a slow link; the
// loop's plain reads answer meanwhile. The footer says it is checking until the forced read
// answers, then the time of that check.
test("the footer says Checking for updates… until the forced read answers, whatever plain reads answer meanwhile", async () => {
  const due = installView({ refreshDue: true, checkedAt: Date.parse("2026-03-04T21:03:00Z") });
  const run = await open(due, { install_refresh: { $hold: true } });
  const foot = () => run.page.evaluate(() => [...document.querySelectorAll("#foot .footline > span")].map((e) => e.textContent)[0] ?? null);
  assert.equal((await run.calls("install_refresh")).length, 1, "the view asked for a forced read");
  await run.tick(1000);
  assert.equal(await foot(), "Checking for updates…");
  const plain = (await run.calls("install_state")).length;
  await run.tick(9000);
  assert.ok((await run.calls("install_state")).length > plain, "plain reads answered meanwhile");
  assert.equal(await foot(), "Checking for updates…");
  await run.shot("install-footer-checking");
  const checked = installView({ checkedAt: Date.parse("2026-03-05T10:00:07Z") });
  await run.set("install_state", checked);
  await run.release("install_refresh", checked);
  await run.settle();
  assert.equal(await foot(), "Checked for updates today at 10:00");
  await run.shot("install-footer-checked");
  assert.deepEqual(run.errors, []);
  await run.close();
});

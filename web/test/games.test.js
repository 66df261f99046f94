import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite, fittedLines, wholeLines } from "./harness.js";
import { table, installView, GAMES } from "./fixtures.js";

const s = suite();

async function open(extra = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra) });
  await run.settle();
  return run;
}

// Settings, then Games, as a user gets there.
async function gamesScreen(run) {
  await run.page.click("#tabs button[data-tab=settings]");
  await run.settle();
  await run.page.click(".snav button:has-text('Games')");
  await run.settle();
}

// The Games screen with the Retail row's menu open.
async function retailMenu(run) {
  await gamesScreen(run);
  await run.page.click('.inst[data-game=retail] button[aria-label="More for Retail"]');
  await run.settle();
}

const notFound = installView({ state: "not_found", pack: null });
const offer = { offered: { id: "forever", name: "Forever" }, offeredPath: "/Games/_classic_", inUse: { id: "forever-beta", name: "Forever Beta" }, inUsePath: "/Games/_classic_beta_" };

test("the first-run offer: Escape chooses nothing and it comes back on the next focus; a choice selects the game", async () => {
  const run = await open({ game_offer: offer, game_select: { selected: { id: "forever", name: "Forever" }, games: GAMES.games } });
  assert.equal(await run.text(".modal h2"), "Pick your game");
  assert.equal(await run.text(".modal .p.small"), "You played WoW Forever for the first time. Veskarn UI installs to one game at a time: pick the one to use.");
  assert.equal(await run.page.locator(".modal input[name=offer]").first().isChecked(), true);
  await run.page.keyboard.press("Escape");
  await run.tick(3000);
  assert.equal(await run.page.locator(".modal").count(), 0);
  assert.equal((await run.calls("game_offer")).length, 1, "asked once until the window is focused again");
  await run.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Pick your game");
  await run.page.click(".modal button:has-text('Use this game')");
  await run.settle();
  assert.deepEqual((await run.calls("game_select")).map((c) => c.args), [{ flavor: "forever" }]);
  await run.close();
});

test("not found: a cancelled folder choice shows nothing; a refused one shows under the panel", async () => {
  const run = await open({ install_state: notFound, install_refresh: notFound, game_choose_folder: { $refuse: { code: "cancelled", message: "No folder was chosen." } } });
  await run.page.click("#body button:has-text('Choose folder…')");
  await run.settle();
  assert.equal(await run.page.locator(".notices .ib").count(), 0);
  await run.set("game_choose_folder", { $refuse: { code: "wow_folder_invalid", message: "This isn't a World of Warcraft folder." } });
  await run.page.click("#body button:has-text('Choose folder…')");
  await run.settle();
  assert.equal(await run.text(".notices .ib.warn .grow"), "This isn't a World of Warcraft folder.");
  assert.equal(await run.page.locator(".modal").count(), 0, "no error dialog on the not-found screen");
  await run.shot("install-not-found-folder-refused");
  await run.close();
});

test("a folder holding two installations opens Pick your game; choosing one takes it", async () => {
  const several = { games: [
    { id: "forever", name: "Forever", folders: [{ label: "World of Warcraft Classic", path: "/Games/WoW/_classic_", used: false }] },
    { id: "forever-beta", name: "Forever Beta", folders: [] },
    { id: "retail", name: "Retail", folders: [{ label: "World of Warcraft", path: "/Games/WoW/_retail_", used: false }] },
  ] };
  const run = await open({ install_state: notFound, install_refresh: notFound, game_choose_folder: { several }, game_use_folder: null });
  await run.page.click("#body button:has-text('Choose folder…')");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Pick your game");
  await run.page.click(".modal input[name=scan-retail]");
  await run.settle();
  assert.deepEqual((await run.calls("game_use_folder")).map((c) => c.args), [{ flavor: "retail", folder: "/Games/WoW/_retail_" }]);
  await run.page.click(".modal button:has-text('Done')");
  await run.settle();
  assert.equal(await run.page.locator(".modal").count(), 0);
  await run.close();
});

test("removing a game asks first and takes the list the back end answers", async () => {
  const list = (extra) => ({ games: [
    { id: "forever", name: "Forever", path: "/Games/_classic_", backups: null, inUse: false, new: false, copied: null },
    { id: "retail", name: "Retail", path: "/Games/_retail_", backups: "/Games/_retail_/Interface/AddOns/.veskarn-ui/backups", inUse: true, new: false, copied: null, ...extra },
  ] });
  const run = await open({ games_state: list(), games_seen: list(), game_remove: { $refuse: { code: "only_game", message: "This is the only game Veskarn UI manages, so it stays. Add another one first." } } });
  await retailMenu(run);
  assert.deepEqual(await run.page.locator(".smenu button").allTextContents(), ["Copy settings from…", "Change folder…", "Open backups folder", "Remove from Veskarn UI"]);
  await run.page.click(".smenu button:has-text('Remove from Veskarn UI')");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Remove Retail from Veskarn UI?");
  await run.page.click(".modal button.danger");
  await run.settle();
  assert.equal(await run.text(".notices .ib.warn .grow"), "This is the only game Veskarn UI manages, so it stays. Add another one first.");
  await run.close();
});

test("opening a folder: one that is gone says so; one there that the file browser couldn't open gives its path to copy", async () => {
  const retail = "/Games/_retail_";
  const backups = `${retail}/.veskarn-ui/backups`;
  const addonFolder = `${retail}/Interface/AddOns/OmniCC`;
  const list = { games: [{ id: "retail", name: "Retail", path: retail, backups, inUse: true, new: false, copied: null }] };
  const gone = (code, message) => ({ $refuse: { code, message } });
  const notOpened = (path) => ({ $refuse: { code: "folder_not_opened", message: "The folder is there, but your file browser couldn't open it. Copy its path to open it yourself.", path } });
  const games = async (run, label) => {
    await gamesScreen(run);
    if (label === "Open folder") {
      await run.page.click(".inst[data-game=retail] button:has-text('Open folder')");
    } else {
      await run.page.click('.inst[data-game=retail] button[aria-label="More for Retail"]');
      await run.settle();
      await run.page.click(`.smenu button:has-text('${label}')`);
    }
  };
  const addonRow = async (run) => {
    await run.page.locator(".pick[data-key=omnicc]").click({ button: "right", position: { x: 200, y: 10 } });
    await run.tick(20);
    await run.page.click(".rmenu.at button:has-text('Open folder')");
  };
  const cases = [
    ["a game's folder", "game_show", (run) => games(run, "Open folder"), retail, "That folder isn't there any more."],
    ["a game's backups", "game_show", (run) => games(run, "Open backups folder"), backups, "That folder isn't there any more."],
    ["an add-on's folder", "install_open_folder", addonRow, addonFolder, "That AddOn's folder isn't there any more."],
  ];
  for (const [what, command, click, path, goneText] of cases) {
    const goneCode = command === "game_show" ? "game_folder_gone" : "folder_gone";
    let run = await open({ games_state: list, games_seen: list, [command]: gone(goneCode, goneText) });
    await click(run);
    await run.settle();
    assert.equal(await run.page.locator(".modal").count(), 0, what);
    assert.ok((await run.page.locator(".notices").innerText()).includes(goneText), what);
    await run.close();

    run = await open({ games_state: list, games_seen: list, [command]: notOpened(path) });
    await click(run);
    await run.settle();
    assert.equal(await run.text(".modal h2"), "The folder didn't open.", what);
    assert.equal(await run.text(".modal p"), "The folder is there, but your file browser couldn't open it. Copy its path to open it yourself.", what);
    assert.equal(await run.page.inputValue(".modal textarea"), path, what);
    assert.ok(!(await run.page.locator(".notices").innerText()).includes("isn't there any more"), what);
    await run.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await run.page.click(".modal button:has-text('Copy path')");
    await run.settle();
    assert.equal(await run.page.evaluate(() => navigator.clipboard.readText()), path, what);
    if (command === "install_open_folder") await run.shot("folder-not-opened");
    await run.page.click(".modal button:has-text('Close')");
    await run.settle();
    assert.equal(await run.page.locator(".modal").count(), 0, what);
    assert.deepEqual(run.errors, [], what);
    await run.close();
  }
});

// With a slow catalog the view of a game whose folder was just chosen takes seconds: until it
// answers, the tab checks that game, and a read sent before the choice (of the old folder, which
// had none) is not shown when it answers late. A folder taken for another game changes nothing.
test("Pick your game with a slow view: Checking the picked game, never the old not-found screen", async () => {
  const several = { games: [
    { id: "forever", name: "Forever", folders: [{ label: "World of Warcraft Classic", path: "/Games/WoW/_classic_", used: false }] },
    { id: "forever-beta", name: "Forever Beta", folders: [] },
    { id: "retail", name: "Retail", folders: [{ label: "World of Warcraft", path: "/Games/WoW/_retail_", used: false }] },
  ] };
  const head = (run) => run.page.locator("#body .ph .h").first().textContent();
  const NOT_FOUND = "We couldn't find World of Warcraft.";
  for (const [game, shows] of [["retail", "Checking WoW Retail…"], ["forever", NOT_FOUND]]) {
    const run = await open({ install_state: notFound, install_refresh: notFound, game_choose_folder: { several }, game_use_folder: null });
    assert.equal(await head(run), NOT_FOUND);
    // every read of the view from now on is slow: one of the old folder is on its way already
    const reads = (await run.calls("install_state")).length;
    await run.set("install_state", { $hold: true });
    await run.tick(5000);
    assert.equal((await run.calls("install_state")).length, reads + 1, "the loop's read before the choice");
    await run.page.click("#body button:has-text('Choose folder…')");
    await run.settle();
    await run.page.click(`.modal input[name=scan-${game}]`);
    await run.settle();
    assert.equal(await head(run), shows, game);
    await run.release("install_state", notFound);
    await run.settle();
    assert.equal(await head(run), shows, `${game}: the read sent before the choice answered`);
    await run.page.click(".modal button:has-text('Done')");
    await run.tick(8000);
    assert.equal(await head(run), shows, `${game}: 8 s on`);
    if (game === "retail") {
      await run.shot("games-pick-checking");
      while (await run.release("install_state", installView())) await run.settle();
      await run.set("install_state", installView());
      await run.tick(1000);
      assert.equal(await head(run), "Up to date");
    }
    assert.deepEqual(run.errors, [], game);
    await run.close();
  }
});

// A run refused by the old folder leaves its notice; choosing another folder for the game (the
// Games section's Change folder…) takes it away, while a folder taken for another game leaves it.
test("Change folder… to another folder drops the old folder's failure notice", async () => {
  const DENIED = "Linux didn't let Veskarn UI change the AddOn's folder.";
  const toDo = installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [
    { ...installView().pack.addons[0], status: "update_available", installedVersion: "1.0", latestVersion: "1.1" },
  ] } });
  const list = (retail) => ({ games: [
    { id: "forever", name: "Forever", path: "/Games/_classic_", backups: null, inUse: false, new: false, copied: null },
    { id: "retail", name: "Retail", path: retail, backups: null, inUse: true, new: false, copied: null },
  ] });
  for (const [name, after, stays] of [["the shown game's folder", "/Other/_retail_", false], ["another game's folder", "/Games/_retail_", true]]) {
    const run = await open({ install_state: toDo, install_refresh: toDo, install_all: { $refuse: { code: "write_denied", message: DENIED } },
      games_state: { $seq: [list("/Games/_retail_"), list(after)] }, games_seen: list("/Games/_retail_"), game_choose_folder: { kept: toDo } });
    await run.page.click("#body .ph button:has-text('Update 1 AddOn')");
    await run.tick(1000);
    assert.ok((await run.page.locator(".notices").innerText()).includes(DENIED), name);
    await retailMenu(run);
    await run.page.click(".smenu button:has-text('Change folder…')");
    await run.tick(1000);
    await run.page.click("#tabs button[data-tab=install]");
    await run.tick(1000);
    assert.equal((await run.page.locator(".notices").innerText()).includes(DENIED), stays, name);
    if (!stays) await run.shot("games-changed-folder-no-old-notice");
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

test("a file browser that gives up late: the button is free meanwhile and the folder's path shows when the verdict comes", async () => {
  const retail = "/Games/_retail_";
  const list = { games: [{ id: "retail", name: "Retail", path: retail, backups: null, inUse: true, new: false, copied: null }] };
  const run = await open({ games_state: list, games_seen: list, game_show: { $hold: true } });
  await gamesScreen(run);
  const openFolder = run.page.locator(".inst[data-game=retail] button:has-text('Open folder')");
  await openFolder.click();
  await run.settle();
  assert.equal(await openFolder.isEnabled(), true, "the button waits for no file browser");
  assert.equal(await run.page.locator(".modal").count(), 0);
  // The user has gone on to another tab when the file browser gives up.
  await run.page.click("#tabs button[data-tab=install]");
  await run.settle();
  await run.release("game_show", { $refuse: { code: "folder_not_opened", message: "The folder is there, but your file browser couldn't open it. Copy its path to open it yourself.", path: retail } });
  await run.settle();
  assert.equal(await run.text(".modal h2"), "The folder didn't open.");
  assert.equal(await run.page.inputValue(".modal textarea"), retail);
  await run.shot("folder-not-opened-late");
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("the folder's path shows whole in its box, in whole lines, whatever its length and the window's width", async () => {
  const message = "The folder is there, but your file browser couldn't open it. Copy its path to open it yourself.";
  const cases = [
    // [what, path, the fewest lines its box shows]
    ["a short path", "/Games/_retail_/Interface/AddOns/OmniCC", 2],
    ["a long path", "/home/mira-kestrel/.local/share/lutris/prefixes/battlenet/drive_c/Program Files (x86)/World of Warcraft/_retail_/Interface/AddOns/BigWigs_LittleWigs_TheWarWithin_Dungeons", 3],
  ];
  for (const [what, path, fewest] of cases) {
    const run = await open({ install_open_folder: { $refuse: { code: "folder_not_opened", message, path } } });
    await run.page.locator(".pick[data-key=omnicc]").click({ button: "right", position: { x: 200, y: 10 } });
    await run.tick(20);
    await run.page.click(".rmenu.at button:has-text('Open folder')");
    await run.settle();
    assert.equal(await run.text(".modal h2"), "The folder didn't open.", what);
    for (const width of [1100, 420]) {
      await run.page.setViewportSize({ width, height: 840 });
      const lines = await fittedLines(run.page, ".modal textarea", `the box of ${what} at ${width} px`);
      assert.ok(wholeLines(lines) && Math.round(lines) >= fewest, `${what}: ${lines} lines shown at ${width} px`);
      if (fewest > 2) await run.shot(`folder-path-long-${width}`);
    }
    assert.equal(await run.page.inputValue(".modal textarea"), path, what);
    assert.deepEqual(run.errors, [], what);
    await run.close();
  }
});

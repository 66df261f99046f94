import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon, session } from "./fixtures.js";

const s = suite();

const NOW = Date.parse("2026-03-05T10:00:00Z");

async function openSettings(extra = {}, section) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra) });
  await run.settle();
  await run.page.click("#tabs button[data-tab=settings]");
  await run.settle();
  if (section) {
    await run.page.click(`.snav button:has-text('${section}')`);
    await run.settle();
  }
  return run;
}

const status = (run) => run.page.locator(".spane .srow").first().locator("small").textContent();

test("the app's check age: just now at 59 s, 1 minute ago at 60 s, then by the minute", async () => {
  const update = { ready: null, last: "up_to_date", checkedAt: NOW - 1000, protected: null, updating: false };
  const run = await openSettings({ app_update_state: update }, "Updates");
  assert.equal(await status(run), "Version 1.8.0 · Up to date · Checked just now");
  await run.tick(58000);
  assert.equal(await status(run), "Version 1.8.0 · Up to date · Checked just now");
  await run.tick(1000);
  assert.equal(await status(run), "Version 1.8.0 · Up to date · Checked 1 minute ago");
  await run.tick(60000);
  assert.equal(await status(run), "Version 1.8.0 · Up to date · Checked 2 minutes ago");
  await run.shot("settings-updates");
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("switches send their setter and redraw from the session the back end reports", async () => {
  const run = await openSettings({ beta_set: null }, "Updates");
  const sw = run.page.locator('.sw[aria-label="Get beta setup releases"]');
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  await run.set("session_state", session("supporter", { beta: true }));
  await sw.click();
  await run.settle();
  assert.deepEqual((await run.calls("beta_set")).map((c) => c.args), [{ on: true }]);
  assert.equal(await run.page.locator('.sw[aria-label="Get beta setup releases"]').getAttribute("aria-checked"), "true");
  assert.ok((await run.calls("install_refresh")).length >= 1, "a forced install poll follows");
  await run.close();
});

test("Games: nothing found, then the rows of a scan", async () => {
  const run = await openSettings({ games_state: { games: [] }, games_seen: { games: [] } }, "Games");
  assert.equal(await run.text(".insts .inst b"), "No World of Warcraft installation found");
  assert.equal(await run.text(".insts .inst small"), "Scan for games, or add the game's folder.");
  await run.shot("settings-games-none");
  await run.set("game_scan", { games: [
    { id: "forever", name: "Forever", folders: [] },
    { id: "forever-beta", name: "Forever Beta", folders: [] },
    { id: "retail", name: "Retail", folders: [{ label: "World of Warcraft", path: "/Applications/World of Warcraft/_retail_", used: false }] },
  ] });
  await run.set("game_use_folder", { $refuse: { code: "wow_folder_invalid", message: "This isn't a World of Warcraft folder." } });
  await run.page.click(".shead button:has-text('Scan for games')");
  await run.settle();
  assert.deepEqual(await run.page.locator(".modal .scan-game > b").allTextContents(), ["Forever", "Forever Beta", "Retail"]);
  assert.equal(await run.page.locator(".modal .scan-game small, .modal .scan-game .p.small").allTextContents().then((t) => t.filter((x) => x === "Not found").length), 2);
  await run.page.click(".modal input[name=scan-retail]");
  await run.settle();
  assert.equal(await run.text(".modal .say"), "This isn't a World of Warcraft folder.");
  assert.equal(await run.page.locator(".modal input[name=scan-retail]").isChecked(), false);
  await run.close();
});

const games = (extra = {}) => ({ games: [
  { id: "retail", name: "Retail", path: "/Applications/World of Warcraft/_retail_", backups: null, inUse: true, new: false, copied: null, ...extra },
  { id: "forever", name: "Forever", path: "/Applications/World of Warcraft/_classic_", backups: "/x/backups", inUse: false, new: true, copied: null },
] });

test("Games rows: in use, new, the copied badge with Undo", async () => {
  const copied = { from: "Forever", fromAccount: "WOW1", account: "WOW2", parts: ["keybinds", "options"], at: NOW - 3600000 };
  const run = await openSettings({ games_state: games({ copied }), games_seen: games(), settings_copy_undo: games() }, "Games");
  assert.equal(await run.text(".inst[data-game=retail] .chip"), "In use");
  assert.equal(await run.text(".inst[data-game=forever] .tag"), "New");
  assert.equal(await run.page.locator(".inst[data-game=retail] button:has-text('Use this installation')").count(), 0);
  assert.equal(await run.text(".inst[data-game=retail] .bk > span:not(.bubble)"), "Settings copied from Forever · today 09:00");
  assert.equal(await run.text(".inst[data-game=retail] .bk .bubble"), "Keybinds and game options · WOW1 → WOW2");
  await run.shot("settings-games");
  await run.page.click('button[aria-label="Undo the settings copy into Retail"]');
  await run.settle();
  assert.deepEqual((await run.calls("settings_copy_undo")).map((c) => c.args), [{ flavor: "retail" }]);
  assert.equal(await run.page.locator(".inst[data-game=retail] .bk").count(), 0);
  await run.close();
});

const account = (name, label, extra = {}) => ({ name, label, characters: 2, keybinds: true, options: true, ...extra });

test("copy dialog: defaults, and Copy settings disabled while the game runs", async () => {
  const copyState = (running) => ({
    accounts: [account("WOW1", "Main"), account("WOW2", "Alt", { keybinds: false, options: false, characters: 1 })],
    graphics: true,
    sources: [
      { id: "forever", name: "Forever", accounts: [account("WOWF", "Classic main")], graphics: true },
      { id: "retail", name: "Retail", accounts: [account("WOW1", "Main"), account("WOW2", "Alt", { keybinds: false, options: false, characters: 1 })], graphics: false },
    ],
    running,
  });
  const run = await openSettings({ games_state: games(), games_seen: games(), settings_copy_state: copyState(false), settings_copy: games() }, "Games");
  await run.page.click('.inst[data-game=retail] button[aria-label="More for Retail"]');
  await run.settle();
  await run.page.click(".smenu button:has-text('Copy settings from…')");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Copy settings into WoW Retail");
  const checkedFrom = await run.page.locator(".modal input[name=copy-from]:checked").locator("xpath=..").textContent();
  assert.equal(checkedFrom, "WoW Forever · Classic main2 characters · keybinds and game options saved");
  const parts = await run.page.evaluate(() => [...document.querySelectorAll(".modal .copyset input[type=checkbox]")].map((i) => [i.name, i.checked, i.disabled]));
  assert.deepEqual(parts, [["copy-keybinds", true, false], ["copy-graphics", true, false], ["copy-options", false, false]]);
  assert.equal(await run.page.locator(".modal button:has-text('Copy settings')").isEnabled(), true);
  await run.shot("settings-copy-dialog");
  await run.page.click(".modal button:has-text('Copy settings')");
  await run.settle();
  assert.deepEqual((await run.calls("settings_copy")).map((c) => c.args),
    [{ flavor: "retail", from: "forever", fromAccount: "WOWF", account: "WOW1", parts: ["keybinds", "graphics"] }]);
  assert.equal(await run.page.locator(".modal").count(), 0);

  await run.set("settings_copy_state", copyState(true));
  await run.page.click('.inst[data-game=retail] button[aria-label="More for Retail"]');
  await run.settle();
  await run.page.click(".smenu button:has-text('Copy settings from…')");
  await run.settle();
  assert.equal(await run.text(".modal .copyset .warn"), "Close World of Warcraft to copy settings.");
  assert.equal(await run.page.locator(".modal button:has-text('Copy settings')").isDisabled(), true);
  await run.close();
});

test("AddOns: set-all group, mixed tag, reasons and the listed rows", async () => {
  const updates = { options: [{ id: "wowup", name: "WowUp", icon: null }], chosen: "wowup", mixed: true, ask: false, handed: 1 };
  const view = installView({
    updaters: [{ id: "wowup", name: "WowUp", site: "CurseForge", confirmed: true }],
    pack: { id: "p", addons: [
      addon("a", "Alpha", { able: ["wowup"], updatedBy: "WowUp" }),
      addon("b", "Bravo", { status: "outside_behind" }),
      addon("c", "Charlie", { status: "will_remove" }),
      addon("retired:Old", "Old", { status: "retired" }),
      addon("d", "Delta"),
    ] },
  });
  const run = await openSettings({ addon_updates_state: updates, install_state: view, install_refresh: view }, "AddOns");
  assert.equal(await run.page.locator(".seg button.on").count(), 0);
  assert.equal(await run.text(".setall .tag"), "Mixed");
  assert.equal(await run.text(".setall small"), "AddOns added later: WowUp");
  assert.deepEqual(await run.page.locator(".spane .pick .nm b").allTextContents(), ["Alpha", "Bravo", "Delta"]);
  assert.equal(await run.text(".count"), "Retail · 3 AddOns");
  assert.deepEqual(await run.page.locator(".spane .pick .sub").allTextContents(), [
    "Has a CurseForge project", "Installed outside Veskarn UI: Update leaves it as it is", "Not on CurseForge: Veskarn UI keeps it"]);
  await run.shot("settings-addons");
  await run.close();
});

test("About: support details hold no account name", async () => {
  const run = await openSettings({}, "About");
  await run.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await run.page.click(".spane button:has-text('Copy')");
  await run.settle();
  const text = await run.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(text, "Veskarn UI 1.8.0\nGame: Retail\nSetup release 12");
  assert.ok(!text.includes("Mira"));
  assert.equal(await run.text(".spane .srow:last-child button"), "Copied");
  await run.page.click(".spane button:has-text('View licences')");
  await run.settle();
  await run.page.waitForSelector(".modal .licences");
  assert.ok((await run.text(".modal .licences")).includes("SIL Open Font License"));
  await run.close();
});

test("with no tray on this desktop, Keep running says the window is minimised: in General and in the close question", async () => {
  const TRAY = "Veskarn UI stays in the notification area, so installs and updates can finish. Quit it from there.";
  const NO_TRAY = "This desktop has no notification area, so Veskarn UI is minimised instead, and installs and updates can finish.";
  const ASK_TRAY = "Veskarn UI can keep running in the notification area, next to the clock, so updates still install. You can open or quit it from there. You can change this later in Settings.";
  const ASK_NO_TRAY = "This desktop has no notification area, so Veskarn UI can keep running minimised, and updates still install. You can change this later in Settings.";
  const AUTO_TRAY = "Installs app updates while Veskarn UI is closed to the notification area, and it stays there. Otherwise a new version waits, with a dot on the app's icon, until you restart or open the app.";
  const AUTO_NO_TRAY = "This desktop has no notification area, so a new version waits, with a dot on the app's icon, until you restart the app.";
  for (const [name, tray, general, asked, auto] of [
    ["a tray", { trayAvailable: true }, TRAY, ASK_TRAY, AUTO_TRAY],
    ["no tray", { trayAvailable: false }, NO_TRAY, ASK_NO_TRAY, AUTO_NO_TRAY],
    ["not said", {}, TRAY, ASK_TRAY, AUTO_TRAY],
  ]) {
    const run = await openSettings({ session_state: session("supporter", { onClose: null, ...tray }), window_close: "ask" }, "General");
    const keep = run.page.locator(".sopts .sopt").first();
    assert.equal(await keep.locator("b").textContent(), "Keep running", name);
    assert.equal(await keep.locator("small").textContent(), general, name);
    if (name === "no tray") await run.shot("settings-general-no-tray");
    await run.page.click("#close");
    await run.settle();
    assert.equal(await run.text(".modal h2"), "Close Veskarn UI?", name);
    assert.equal(await run.text(".modal p"), asked, name);
    if (name === "no tray") await run.shot("close-question-no-tray");
    await run.page.keyboard.press("Escape");
    await run.page.click(".snav button:has-text('Updates')");
    await run.settle();
    assert.equal(await run.page.locator(".srow:has-text('Update automatically') small").textContent(), auto, name);
    if (name === "no tray") await run.shot("settings-updates-no-tray");
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

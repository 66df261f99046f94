// What the page says and how it lays out, at the smallest window (960 x 640): the texts that name
// the maker, the close choice, what a check for updates found, the copy and scan dialogs' wrapping,
// game folder paths, the row menu, the copied badge's bubble, failure notices and the Creator tab's
// way to the creator tools. Each mended screen is shot into test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon, session } from "./fixtures.js";

const s = suite();
const SMALLEST = { width: 960, height: 640 };
const NOW = Date.parse("2026-03-05T10:00:00Z");

async function open(extra = {}, options = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra), ...SMALLEST, ...options });
  await run.settle();
  return run;
}

async function settings(run, section) {
  await run.page.click("#tabs button[data-tab=settings]");
  await run.settle();
  await run.page.click(`.snav button:has-text('${section}')`);
  await run.settle();
}

// Every word of the element's text sits on one line: the text wrapped at word boundaries.
const wordsWhole = (locator) => locator.evaluate((e) => {
  const node = e.firstChild;
  const broken = [];
  const text = node.textContent;
  for (const m of text.matchAll(/\S+/g)) {
    const r = document.createRange();
    r.setStart(node, m.index);
    r.setEnd(node, m.index + m[0].length);
    const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
    if (tops.size > 1) broken.push(m[0]);
  }
  return broken;
});

test("the maker's name: Veskarn's configuration, setup and interface", async () => {
  const view = installView({
    veskarnVersion: null,
    pack: { id: "p", addons: [addon("a", "Alpha", { status: "will_remove" }), addon("retired:Old", "Old Meter", { status: "retired" })] },
  });
  const run = await open({ install_state: view, install_refresh: view });
  const subs = await run.page.locator("#body .pick .sub").allTextContents();
  assert.ok(subs.includes("Required · Veskarn's configuration"), subs.join(" | "));
  assert.ok(subs.includes("No longer in Veskarn's setup"), subs.join(" | "));
  assert.ok((await run.page.locator("#body .alist .blk .label").allTextContents()).includes("No longer in Veskarn's setup (1)"));
  await run.shot("words-install");
  await settings(run, "About");
  assert.equal(await run.text(".spane .acct small"), "Version 1.8.0 · Veskarn's World of Warcraft interface, in one click");
  assert.equal((await run.page.content()).includes("Veskarn' "), false);
  await run.close();
});

test("General: no close choice shown until one is made", async () => {
  for (const [onClose, chosen] of [[null, []], ["keep", ["Keep running"]], ["quit", ["Quit"]]]) {
    const run = await open({ session_state: session("supporter", { onClose }) });
    await settings(run, "General");
    assert.deepEqual(await run.page.locator('.sopt[aria-checked="true"] b').allTextContents(), chosen, String(onClose));
    if (onClose === null) await run.shot("words-settings-general");
    await run.close();
  }
});

test("a check for updates says what the install view says of the setup, beside the application's own result", async () => {
  const app = (last, ready = null) => ({ ready, last, checkedAt: NOW, protected: null, updating: false });
  const pack = (...addons) => ({ id: "p", addons });
  // [application, install view, what the check says]
  const cases = [
    [app("up_to_date"), installView(), "You're up to date."],
    [app("unreachable"), installView(), "Your setup is up to date. Couldn't check for a new Veskarn UI."],
    [app("not_trusted"), installView(), "Your setup is up to date. A new Veskarn UI was found but couldn't be verified."],
    [app("up_to_date"), installView({ state: "update_available" }), "Updates available."],
    [app("unreachable"), installView({ state: "update_ready" }), "Updates available. Couldn't check for a new Veskarn UI."],
    [app("up_to_date", "1.9.0"), installView({ state: "update_available" }), "Veskarn UI 1.9.0 is ready. Restart to update."],
    [app("unreachable"), installView({ state: "ready_install", veskarn: "missing" }), "Ready to install. Couldn't check for a new Veskarn UI."],
    [app("up_to_date"), installView({ state: "ready_install", veskarn: "missing" }), "Ready to install."],
    [app("up_to_date", "1.9.0"), installView({ state: "ready_install", veskarn: "missing" }), "Ready to install. Veskarn UI 1.9.0 is ready. Restart to update."],
    [app("up_to_date"), installView({ state: "install_failed", pack: pack(addon("a", "Alpha", { status: "couldnt_download" })) }), "The update didn't finish."],
    [app("unreachable"), installView({ state: "not_ours", pack: null }), "The update didn't finish. Couldn't check for a new Veskarn UI."],
    // no update ran: the game's work folder is refused
    [app("up_to_date"), installView({ state: "install_failed", workFolder: "denied" }), "Veskarn UI can't use this game folder."],
    [app("up_to_date"), installView({ state: "not_found", pack: null }), "We couldn't find World of Warcraft."],
    [app("up_to_date"), installView({ state: "update_needed", pack: null }), "Update Veskarn UI to install this version."],
    [app("up_to_date"), installView({ state: "no_pack", pack: null }), "Nothing to install yet."],
    [app("up_to_date"), installView({ state: "outside_updates", pack: pack(addon("dbm", "DBM", { status: "outside_behind" })) }), "An update for DBM."],
    // the back end's state reads past a row still at work
    [app("up_to_date"), installView({ pack: pack(addon("a", "Alpha", { status: "updating" })) }), "Updates available."],
  ];
  for (const [appView, view, words] of cases) {
    const before = { ...appView, ready: null };
    const run = await open({ check_for_updates: { app: appView, install: view }, app_update_state: before });
    await settings(run, "Updates");
    await run.page.click(".spane button:has-text('Check for updates')");
    await run.settle();
    assert.equal(await run.text("#notices .ib.info .grow"), words, `${appView.last} ${view.state}`);
    if (appView.last === "unreachable" && view.state === "ready_install") await run.shot("words-check-for-updates");
    await run.close();
  }
});

test("the tray's check for updates, right after the first sign-in, says the setup is ready to install", async () => {
  const view = installView({ state: "ready_install", veskarn: "missing", veskarnVersion: null });
  const appView = { ready: null, last: "unreachable", checkedAt: NOW, protected: null, updating: false };
  const run = await open({ install_state: view, install_refresh: view, window_asks: { $seq: [null, "check", null] },
    check_for_updates: { app: appView, install: view } });
  await run.tick(1000);
  await run.settle();
  assert.equal(await run.text("#notices .ib.info .grow"), "Ready to install. Couldn't check for a new Veskarn UI.");
  assert.equal(await run.text("#body .ph .h"), "Ready to install");
  await run.shot("words-tray-check-ready-install");
  await run.close();
});

test("the ready application's check names its version", async () => {
  const appView = { ready: "1.9.0", last: "up_to_date", checkedAt: NOW, protected: null, updating: false };
  const run = await open({ check_for_updates: { app: appView, install: installView({ state: "update_available" }) } });
  await settings(run, "Updates");
  await run.page.click(".spane button:has-text('Check for updates')");
  await run.settle();
  assert.equal(await run.text("#notices .ib.info .grow"), "Veskarn UI 1.9.0 is ready. Restart to update.");
  await run.close();
});

const account = (name, label, extra = {}) => ({ name, label, characters: 3, keybinds: true, options: true, ...extra });
const games = (extra = {}) => ({ games: [
  { id: "retail", name: "Retail", path: "/home/player/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_retail_", backups: null, inUse: true, new: false, copied: null, ...extra },
  { id: "forever", name: "Forever", path: "/home/player/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_classic_era_", backups: "/x/backups", inUse: false, new: false, copied: null },
] });

// The copy dialog into Retail, opened from its Games row, with the copy state given.
async function copyDialog(copyState) {
  const run = await open({ games_state: games(), games_seen: games(), settings_copy_state: copyState });
  await settings(run, "Games");
  await run.page.click('.inst[data-game=retail] button[aria-label="More for Retail"]');
  await run.settle();
  await run.page.click(".smenu button:has-text('Copy settings from…')");
  await run.settle();
  return run;
}

test("copy dialog at the smallest window: words wrap whole, the same game's graphics are not offered", async () => {
  const copyState = {
    accounts: [account("WOW1", "Main"), account("12345678#1", "Account #1", { characters: 0, keybinds: false })],
    graphics: true,
    sources: [
      { id: "forever", name: "Forever", accounts: [account("WOWF", "Classic main", { characters: 2 })], graphics: true },
      { id: "retail", name: "Retail", accounts: [account("WOW1", "Main"), account("12345678#1", "Account #1", { characters: 0, keybinds: false })], graphics: false },
    ],
    running: false,
  };
  const run = await copyDialog(copyState);
  const graphics = run.page.locator(".modal .scan-row:has(input[name=copy-graphics]) small");
  assert.equal(await graphics.textContent(), "Quality, view distance, shadows, window size and volumes. Never your sign-in, account or language settings.");
  assert.deepEqual(await wordsWhole(graphics), []);
  for (const row of await run.page.locator(".modal .scan-row small").all()) assert.deepEqual(await wordsWhole(row), []);
  assert.deepEqual(await run.page.locator(".modal input[name=copy-into]").locator("xpath=..").allTextContents(),
    ["Main3 characters · keybinds and game options saved", "Account #10 characters · game options saved"]);
  await run.shot("words-copy-dialog");
  // From another account of the same game: its graphics are this game's own, so not offered.
  await run.page.click(".modal .scan-row:has-text('WoW Retail · Account #1') input");
  await run.settle();
  assert.equal(await run.page.locator(".modal input[name=copy-graphics]").isDisabled(), true);
  assert.equal(await graphics.textContent(), "Not saved in the account you copy from.");
  await run.close();
});

test("scan dialog at the smallest window: paths wrap at word boundaries", async () => {
  const found = { games: [{ id: "retail", name: "Retail", folders: [
    { label: "World of Warcraft", path: "/home/player/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_retail_", used: true },
  ] }] };
  const run = await open({ games_state: games(), games_seen: games(), game_scan: found });
  await settings(run, "Games");
  await run.page.click(".shead button:has-text('Scan for games')");
  await run.settle();
  const path = run.page.locator(".modal .scan-row small").first();
  assert.deepEqual(await wordsWhole(path), []);
  await run.shot("words-scan-dialog");
  await run.close();
});

test("game folder paths are cut in the middle, whole on hover", async () => {
  const run = await open({ games_state: games(), games_seen: games() });
  await settings(run, "Games");
  for (const [id, tail] of [["retail", "/_retail_"], ["forever", "/_classic_era_"]]) {
    const line = run.page.locator(`.inst[data-game=${id}] .path`);
    assert.equal(await line.getAttribute("title"), games().games.find((g) => g.id === id).path);
    const seen = await line.evaluate((e) => {
      const box = e.getBoundingClientRect(), end = e.querySelector(".tail"), head = e.querySelector(".head");
      const t = end.getBoundingClientRect();
      return { tail: end.textContent, inside: t.right <= box.right + 0.5 && end.scrollWidth <= end.clientWidth, headCut: head.scrollWidth > head.clientWidth };
    });
    assert.deepEqual(seen, { tail, inside: true, headCut: true }, id);
  }
  await run.shot("words-games-paths");
  await run.close();
});

test("row menu: Uninstall… left-aligned below a visible line, as in the other menus", async () => {
  const run = await open();
  await run.page.click('#body .pick[data-key=omnicc] button[aria-label="More for OmniCC"]');
  await run.tick(50); // placed beside its button at the next frame
  const menu = run.page.locator("#body .rmenu");
  assert.deepEqual(await menu.evaluate((m) => [...m.children].map((c) => c.className)), ["item", "item", "item", "sep", "item danger"]);
  const look = await menu.evaluate((m) => {
    const sep = getComputedStyle(m.querySelector(".sep"));
    const items = [...m.querySelectorAll(".item")];
    const lefts = items.map((i) => Math.round(i.querySelector("span").getBoundingClientRect().left));
    return { sepHeight: sep.height, sepVisible: sep.backgroundColor !== "rgba(0, 0, 0, 0)", lefts: new Set(lefts).size };
  });
  assert.deepEqual(look, { sepHeight: "1px", sepVisible: true, lefts: 1 });
  await run.shot("words-row-menu");
  await run.close();
});

test("the copied badge's bubble goes with the badge", async () => {
  const copied = { from: "Forever", fromAccount: "WOW1", account: "WOW2", parts: ["keybinds", "options"], at: NOW - 3600000 };
  const run = await open({ games_state: games({ copied }), games_seen: games({ copied }), settings_copy_undo: games() });
  await settings(run, "Games");
  const badge = run.page.locator(".inst[data-game=retail] .bk");
  assert.equal(await badge.getAttribute("title"), null, "no system tooltip to outlive it");
  assert.equal(await run.page.locator(".inst[data-game=retail] .bk .bubble").isVisible(), false);
  await badge.hover();
  assert.equal(await run.text(".inst[data-game=retail] .bk .bubble"), "Keybinds and game options · WOW1 → WOW2");
  assert.equal(await run.page.locator(".inst[data-game=retail] .bk .bubble").isVisible(), true);
  await run.shot("words-copied-badge");
  await run.page.click('button[aria-label="Undo the settings copy into Retail"]');
  await run.settle();
  assert.equal(await run.page.locator(".bubble, [role=tooltip]").count(), 0);
  await run.close();
});

test("a failure notice shows its whole message and names the add-on", async () => {
  const view = installView({ state: "update_available", pack: { id: "p", addons: [addon("details", "Details! Damage Meter", { status: "update_available" })] } });
  const message = "Veskarn UI couldn't download this AddOn: the connection to CurseForge ended before the file was complete. Check your connection, wait a minute and Try again; if it keeps happening, tell us code D-7.";
  const run = await open({ install_state: view, install_refresh: view, install_one: { $refuse: { code: "download_failed", message } } });
  await run.page.click("#body .pick[data-key=details] button:has-text('Update')");
  await run.settle();
  const bar = run.page.locator("#notices .ib.bad");
  assert.equal(await bar.locator(".grow").textContent(), `Details! Damage Meter: ${message}`);
  assert.equal(await bar.locator(".grow").evaluate((e) => e.scrollHeight <= e.clientHeight + 1), true, "nothing cut");
  assert.equal(await bar.getAttribute("title"), null);
  await run.shot("words-failure-notice");
  await run.close();
});

test("Creator tab without a capture offers the creator tools", async () => {
  const creator = { found: true, savedAt: null, captures: [], unchecked: false, publish: null, pending: false, unreadable: null };
  for (const [tools, label] of [["install", "Install Veskarn Creator"], ["update", "Update Veskarn Creator"], ["up_to_date", null], [null, null]]) {
    const view = installView({ tools });
    const run = await open({ session_state: session("admin"), creator_local: creator, creator_state: creator, app_release_state: null,
      install_state: view, install_refresh: view, install_creator_tools: view });
    await run.page.click("#tabs button[data-tab=creator]");
    await run.settle();
    assert.equal(await run.text("#body .ph .h"), "No capture yet");
    const buttons = await run.page.locator("#body .ph button").allTextContents();
    assert.deepEqual(buttons, label ? [label] : [], String(tools));
    if (label) {
      assert.equal(await run.text("#body .p.small"), "To make this game's setup, install Veskarn UI and Veskarn Creator, then type /vskc in game.");
      if (tools === "install") await run.shot("words-creator-tools");
      await run.page.click(`#body .ph button:has-text('${label}')`);
      await run.settle();
      assert.equal((await run.calls("install_creator_tools")).length, 1);
    }
    await run.close();
  }
});

test("the copy dialog opens at its top at the smallest window, its title and first choice in view", async () => {
  const many = Array.from({ length: 6 }, (_, i) => account(`WOW${i + 1}`, `Account ${i + 1}`));
  const copyState = {
    accounts: many,
    graphics: true,
    sources: [
      { id: "forever", name: "Forever", accounts: many.slice(0, 4), graphics: true },
      { id: "retail", name: "Retail", accounts: many, graphics: false },
    ],
    running: false,
  };
  const run = await copyDialog(copyState);
  const box = await run.page.locator(".modal .mbox").evaluate((b) => {
    const top = b.getBoundingClientRect().top;
    const first = b.querySelector(".scan-row");
    return { scrolls: b.scrollHeight > b.clientHeight, scrollTop: b.scrollTop, title: b.querySelector("h2").getBoundingClientRect().top - top, first: first.getBoundingClientRect().bottom <= b.getBoundingClientRect().bottom };
  });
  assert.equal(box.scrolls, true, "the dialog is taller than the window");
  assert.equal(box.scrollTop, 0);
  assert.ok(box.title >= 0, "the title is in view");
  assert.equal(box.first, true, "the first Copy from choice is in view");
  await run.shot("words-copy-dialog-top");
  await run.close();
});

test("the Games row's menu closes with Escape, as the other menus do", async () => {
  const run = await open({ games_state: games(), games_seen: games() });
  await settings(run, "Games");
  await run.page.click('.inst[data-game=retail] button[aria-label="More for Retail"]');
  await run.settle();
  assert.equal(await run.page.locator(".smenu").count(), 1);
  await run.page.keyboard.press("Escape");
  await run.settle();
  assert.equal(await run.page.locator(".smenu").count(), 0);
  assert.equal(await run.page.getAttribute('.inst[data-game=retail] button.more', "aria-expanded"), "false");
  await run.close();
});

test("no tooltip over an open menu: the game switcher's name comes back once its menu closes", async () => {
  const run = await open({ games_state: games(), games_seen: games() });
  assert.equal(await run.page.getAttribute("#game button.game", "title"), "Retail");
  await run.page.click("#game button.game");
  await run.settle();
  assert.equal(await run.page.locator(".gmenu").count(), 1);
  assert.equal(await run.page.getAttribute("#game button.game", "title"), null);
  await run.shot("words-game-menu-no-tooltip");
  // a quick click on the first game reaches it
  await run.page.click(".gmenu button[data-game=forever]");
  await run.settle();
  assert.equal((await run.calls("game_select")).length, 1);
  await run.close();
});

test("the caption buttons have no tooltip while their act runs, then the words of the new face", async () => {
  const titles = (run) => run.page.evaluate(() => ["minimize", "maximize", "close"].map((id) => document.getElementById(id).getAttribute("title")));
  const run = await open({ window_control: false, window_close: { $hold: true } });
  assert.deepEqual(await titles(run), ["Minimize", "Maximize", "Close"]);
  await run.set("window_control", { $hold: true });
  await run.page.click("#maximize");
  await run.settle();
  assert.deepEqual(await titles(run), [null, null, null], "while the window maximises");
  await run.release("window_control", true);
  await run.settle();
  assert.deepEqual(await titles(run), ["Minimize", "Restore", "Close"]);
  await run.page.click("#close");
  await run.settle();
  assert.deepEqual(await titles(run), [null, null, null], "while the close is asked");
  await run.release("window_close", "ask");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Close Veskarn UI?");
  assert.deepEqual(await titles(run), ["Minimize", "Restore", "Close"]);
  await run.close();
});

test("a scan that found nothing says what is left: choosing the folder", async () => {
  for (const [name, scan] of [["nothing found", { games: [{ id: "retail", name: "Retail", folders: [] }] }], ["scan refused", { $refuse: { code: "internal", message: "x" } }]]) {
    const run = await open({ games_state: games(), games_seen: games(), game_scan: scan });
    await settings(run, "Games");
    await run.page.click(".shead button:has-text('Scan for games')");
    await run.settle();
    assert.equal(await run.text(".modal .scan"), "We couldn't find World of Warcraft. Choose the folder.", name);
    if (name === "nothing found") await run.shot("words-scan-nothing-found");
    await run.close();
  }
});

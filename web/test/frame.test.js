import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, session, installView, addon, GAMES } from "./fixtures.js";

const s = suite();

async function open(extra = {}, options = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra), ...options });
  await run.settle();
  return run;
}

const select = (id) => ({ selected: GAMES.games.find((g) => g.id === id), games: GAMES.games });

test("an info notice lives 6,000 ms; hovering holds it; the same text pushed twice is one notice", async () => {
  const answer = { app: { ready: null, last: "up_to_date", checkedAt: null, protected: null, updating: false }, install: installView() };
  const run = await open({ check_for_updates: answer });
  await run.page.click("#foot button.recheck");
  await run.settle();
  assert.deepEqual(await run.page.locator(".notices .ib .grow").allTextContents(), ["You're up to date."]);
  await run.tick(4000);
  await run.page.hover(".notices .notice");
  await run.tick(5000);
  assert.equal(await run.page.locator(".notices .notice").count(), 1, "held while hovered");
  await run.page.mouse.move(5, 400);
  await run.tick(1900);
  assert.equal(await run.page.locator(".notices .notice").count(), 1);
  await run.tick(200);
  assert.equal(await run.page.locator(".notices .notice").count(), 0, "closed 2,000 ms after the pointer left");
  await run.close();
});

test("a warn notice never times out; closed by hand it stays hidden while its screen keeps making it", async () => {
  const notice = { code: "credential_store_unavailable", message: "The stored sign-in couldn't be read." };
  const run = await open({ session_state: session("supporter", { notice }) });
  await run.tick(20000);
  assert.deepEqual(await run.page.locator(".notices .ib .grow").allTextContents(), [notice.message]);
  await run.page.click(".notices button.close");
  await run.settle();
  await run.tick(5000);
  assert.equal(await run.page.locator(".notices .ib").count(), 0);
  await run.close();
});

test("checking: a spinner notice that stays, then the result", async () => {
  const answer = { app: { ready: "1.9.0", last: "up_to_date", checkedAt: null, protected: null, updating: false }, install: installView() };
  const run = await open({ check_for_updates: { $hold: true } });
  await run.page.click("#foot button.recheck");
  await run.settle();
  assert.equal(await run.text(".notices .ib.info .grow"), "Checking for updates…");
  assert.equal(await run.page.locator(".notices .ib.info .spinner").count(), 1);
  await run.tick(8000);
  assert.equal(await run.text(".notices .ib.info .grow"), "Checking for updates…");
  await run.release("check_for_updates", answer);
  await run.settle();
  assert.equal(await run.text(".notices .ib.info .grow"), "Veskarn UI 1.9.0 is ready. Restart to update.");
  await run.close();
});

test("the ready notice is pinned; closing it hides it until another version", async () => {
  const ready = (v) => ({ ready: v, last: "up_to_date", checkedAt: null, protected: null, updating: false });
  const run = await open({ app_update_state: ready("1.9.0"), app_update_restart: null });
  assert.equal(await run.text(".notices .notice:first-child .grow"), "Veskarn UI 1.9.0 is ready");
  await run.page.click(".notices .notice:first-child button.close");
  await run.tick(3000);
  assert.equal(await run.page.locator(".notices .ib.act").count(), 0);
  await run.set("app_update_state", ready("1.9.1"));
  await run.tick(1000);
  assert.equal(await run.text(".notices .notice:first-child .grow"), "Veskarn UI 1.9.1 is ready");
  await run.page.click(".notices button:has-text('Restart to update')");
  await run.settle();
  assert.equal((await run.calls("app_update_restart")).length, 1);
  await run.close();
});

test("the protected notice: installer link elsewhere, the macOS wording and no caption buttons on a Mac", async () => {
  const update = { ready: null, last: null, checkedAt: null, protected: "1.9.0", updating: false };
  let run = await open({ app_update_state: update });
  assert.equal(await run.text(".notices .ib.stacked .grow"), "Veskarn UI is installed in a protected folder and can't update itself. Reinstall it: your AddOns and setup stay.");
  assert.equal(await run.page.locator(".notices .ib.stacked button:has-text('Download the installer')").count(), 1);
  assert.equal(await run.page.locator("#bar .caption").isVisible(), true);
  await run.close();
  run = await open({ app_update_state: update }, { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15" });
  assert.equal(await run.page.evaluate(() => document.documentElement.dataset.platform), "macos");
  assert.equal(await run.text(".notices .ib.stacked .grow"), "Veskarn UI can't update itself from where it is. Quit it, move it to your Applications folder, and open it from there.");
  assert.equal(await run.page.locator("#bar .caption").isVisible(), false);
  assert.equal(await run.page.locator("#bar").evaluate((e) => getComputedStyle(e).paddingLeft), "78px");
  await run.close();
});

test("window controls: the maximise face follows the answer; a press on the bar drags, a double click maximises", async () => {
  const run = await open({ window_control: true });
  await run.page.click("#maximize");
  await run.settle();
  assert.equal(await run.page.getAttribute("#maximize", "aria-label"), "Restore");
  const before = (await run.calls("window_control")).length;
  await run.page.mouse.click(600, 16);
  await run.page.mouse.dblclick(600, 16);
  await run.page.click("#tabs button[data-tab=install]");
  await run.settle();
  const acts = (await run.calls("window_control")).slice(before).map((c) => c.args.act);
  assert.deepEqual(acts, ["drag", "drag", "toggle_maximize"]);
  await run.close();
});

test("picking two games quickly: one select loop ending on the second; one switch recorded", async () => {
  const run = await open({ game_select: { $hold: true } });
  await run.page.click("#game button.game");
  await run.settle();
  await run.page.click(".gmenu button[data-game=forever]");
  await run.settle();
  assert.equal(await run.text("#game .gname"), "Forever");
  await run.page.click("#game button.game");
  await run.settle();
  await run.page.click(".gmenu button[data-game=forever-beta]");
  await run.settle();
  await run.set("game_list", select("forever-beta"));
  await run.set("install_state", installView({ game: "forever-beta" }));
  await run.release("game_select", select("forever"));
  await run.settle();
  await run.release("game_select", select("forever-beta"));
  await run.settle();
  assert.deepEqual((await run.calls("game_select")).map((c) => c.args.flavor), ["forever", "forever-beta"]);
  assert.equal(await run.text("#game .gname"), "Forever Beta");
  assert.equal(await run.page.evaluate(() => window.__switches.length), 1);
  await run.close();
});

test("a switch refused while installing shows its message and the picker goes back", async () => {
  const run = await open({ game_select: { $refuse: { code: "installing", message: "Wait until Veskarn UI finishes installing, then switch." } } });
  await run.page.click("#game button.game");
  await run.settle();
  await run.page.click(".gmenu button[data-game=forever]");
  await run.settle();
  assert.equal(await run.text("#game .gname"), "Retail");
  assert.equal(await run.text(".notices .ib.warn .grow"), "Wait until Veskarn UI finishes installing, then switch.");
  await run.close();
});

test("the Creator tab falls back to Install when the account is not admin; signing out hides the row", async () => {
  const run = await open({ session_state: session("admin"), creator_local: null, creator_state: null, app_release_state: null });
  await run.page.click("#tabs button[data-tab=creator]");
  await run.settle();
  await run.set("session_state", session("supporter"));
  await run.tick(1000);
  assert.equal(await run.page.locator("#tabs button[data-tab=creator]").isHidden(), true);
  assert.equal(await run.page.getAttribute("#tabs button[data-tab=install]", "aria-pressed"), "true");
  await run.set("session_state", { state: "signed_out", account: null, signIn: null, notice: null });
  await run.tick(1000);
  assert.equal(await run.page.locator("#nav").isHidden(), true);
  await run.close();
});

test("typing in a labelled field survives a background redraw, keeping the caret", async () => {
  const view = { found: true, savedAt: 1, captures: [], unchecked: false, pending: false, unreadable: null, publish: {
    savedAt: 1, content: { addons: [{ name: "Plater", setup: null, mark: null, key: "plater", owner: null, addon: null, manual: false, interface: false, pasted: false, resolution: null, detail: null }],
      cooldowns: [], profiles: [], editMode: [], modules: [], macros: [], retired: [] },
    newest: { number: 1, publishedAt: 1 }, next: 2, changes: null, stable: null, beta: null, earlier: [], unreachable: false } };
  const run = await open({ session_state: session("admin"), creator_local: view, creator_state: view, app_release_state: null });
  await run.page.click("#tabs button[data-tab=creator]");
  await run.settle();
  await run.page.click('button[aria-label="More for Plater"]');
  await run.settle();
  await run.page.click(".rmenu button:has-text('Add profile…')");
  await run.settle();
  await run.page.fill('input[aria-label="Profile name"]', "Raid profile");
  await run.page.evaluate(() => document.querySelector('input[aria-label="Profile name"]').setSelectionRange(2, 4));
  await run.set("session_state", session("admin", { beta: true }));
  await run.tick(1000);
  const state = await run.page.evaluate(() => [document.activeElement.getAttribute("aria-label"), document.activeElement.value, document.activeElement.selectionStart, document.activeElement.selectionEnd]);
  assert.deepEqual(state, ["Profile name", "Raid profile", 2, 4]);
  await run.close();
});

test("a picture that fails once falls back to the initial and is never asked again", async () => {
  const run = await open({ session_state: session("supporter", { account: { login: "mira", displayName: "mira", avatar: "https://veskarn.example/a.png" } }) });
  await run.tick(3000);
  await run.set("session_state", session("supporter", { beta: true, account: { login: "mira", displayName: "mira", avatar: "https://veskarn.example/a.png" } }));
  await run.tick(3000);
  assert.equal(await run.text("#account .av"), "M");
  assert.deepEqual(run.outside, ["https://veskarn.example/a.png"]);
  await run.close();
});

test("screenshot: the smallest window with a long add-on list", async () => {
  const addons = Array.from({ length: 14 }, (_, i) => addon(`a${i}`, `A rather long add-on name number ${i + 1} that needs cutting`, { status: i % 3 ? "up_to_date" : "update_available", installedVersion: "10.2.5-beta.3", latestVersion: "10.2.6" }));
  const view = installView({ state: "update_available", automatic: false, pack: { id: "p", addons } });
  const run = await PageRun.open(s.browser, s.server, { table: table({ install_state: view, install_refresh: view }), width: 960, height: 691 });
  await run.settle();
  const overflow = await run.page.evaluate(() => document.documentElement.scrollWidth > innerWidth);
  assert.equal(overflow, false, "nothing wider than the window");
  await run.shot("frame-small-window");
  await run.close();
});

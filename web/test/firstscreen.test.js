// The first screen as the start-up calls answer: what is drawn on the way, the finished Install
// tab (rows in name order, the footer's date and time), and slow or failing calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon } from "./fixtures.js";

const s = suite();

// Opens the page with app_info held, so nothing past the header is drawn yet, and notes the title
// of every screen put into the body from then on.
async function openWatched(extra) {
  const run = await PageRun.open(s.browser, s.server, { table: table({ app_info: { $hold: true }, ...extra }) });
  await run.settle();
  await run.page.evaluate(() => {
    window.__screens = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType === 1) window.__screens.push(n.querySelector("h1, h2")?.textContent ?? "");
        }
      }
    }).observe(document.getElementById("body"), { childList: true });
  });
  return run;
}

const screens = (run) => run.page.evaluate(() => window.__screens);
const rows = (run) => run.page.evaluate(() => [...document.querySelectorAll("#body .pick .nm b")].map((b) => b.textContent));

test("the first screen: signed in, the rows in name order, the footer's date and time; nothing else on the way", async () => {
  const view = installView({
    pack: { id: "pack-12", addons: [addon("p10", "Plater 10"), addon("p2", "plater 2"), addon("bw", "BigWigs"), addon("amb", "Ämbient Sounds")] },
    checkedAt: Date.parse("2026-03-04T00:05:00Z"),
    release: { number: 12, publishedAt: Date.parse("2025-12-31T23:59:00Z") },
  });
  const run = await openWatched({ install_state: view, install_refresh: view });
  assert.deepEqual(await screens(run), []);
  await run.release("app_info", table().app_info);
  await run.settle();

  const drawn = await screens(run);
  assert.equal(drawn.at(-1), "Up to date");
  for (const title of drawn) assert.ok(["Checking WoW Retail…", "Up to date"].includes(title), `drawn on the way: ${title}`);
  assert.equal(await run.page.locator("#tabs").isVisible(), true);
  assert.equal(await run.text("#account .nm"), "Mira Kestrel");
  assert.equal(await run.text("#game .gname"), "Retail");
  assert.deepEqual(await rows(run), ["Ämbient Sounds", "BigWigs", "plater 2", "Plater 10", "Veskarn UI"]);
  const foot = await run.page.evaluate(() => [...document.querySelectorAll("#foot .footline > span")].map((e) => e.textContent));
  assert.deepEqual(foot, ["Checked for updates Mar 4 at 00:05", " · Updates install automatically", "Setup published Dec 31 · Release 12"]);
  assert.equal((await run.calls("window_started")).length, 1);
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("a slow or failing start-up call still ends in the Install tab with its rows", async () => {
  const listed = ["BigWigs Bossmods", "Details! Damage Meter", "OmniCC", "Plater Nameplates", "Veskarn UI"];
  const cases = [
    // [case, table entries, the held call, the title while it is held]
    ["install view slow", { install_state: { $hold: true } }, "install_state", "Checking WoW Retail…"],
    ["updaters slow", { addon_updates_state: { $hold: true } }, "addon_updates_state", "Up to date"],
    ["icons slow", { install_icons: { $hold: true } }, "install_icons", "Up to date"],
    ["updaters failing", { addon_updates_state: { $error: "broken" } }, null, "Up to date"],
    ["icons refused", { install_icons: { $refuse: { code: "internal", message: "no" } } }, null, "Up to date"],
  ];
  for (const [name, entries, held, whileHeld] of cases) {
    const run = await openWatched(entries);
    await run.release("app_info", table().app_info);
    await run.settle();
    assert.equal(await run.text("#body h2"), whileHeld, name);
    assert.equal(await run.page.locator("#tabs").isVisible(), true, name);
    if (held) {
      await run.release(held, table()[held]);
      await run.settle();
    }
    await run.tick(1000);
    assert.equal(await run.text("#body h2"), "Up to date", name);
    assert.deepEqual(await rows(run), listed, name);
    for (const title of await screens(run)) assert.ok(["Checking WoW Retail…", "Up to date"].includes(title), `${name}: drawn on the way: ${title}`);
    assert.equal((await run.calls("window_started")).length, 1, name);
    await run.close();
  }
});

// A change a command answered for, with no read of the install view after it: the program quit as
// it ended ("Quit after this finishes"). The next start's first frame is the screen it ended on,
// never the one before it. Each case: the screen before, the action, the command that answers it
// and its answer, and the first frame's head after a restart.
test("the first frame after a restart is the screen the last change ended on", async () => {
  const updating = addon("tidemark", "Tidemark", { status: "update_available", installedVersion: "2.3.0", latestVersion: "2.4.0" });
  const before = installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [updating, addon("bigwigs", "BigWigs Bossmods")] } });
  const updated = installView({ state: "up_to_date", automatic: false, pack: { id: "p", addons: [addon("tidemark", "Tidemark", { installedVersion: "2.4.0", latestVersion: "2.4.0" }), addon("bigwigs", "BigWigs Bossmods")] } });
  const leftOut = installView({ state: "up_to_date", automatic: false, pack: { id: "p", addons: [{ ...updating, selected: false }, addon("bigwigs", "BigWigs Bossmods")] } });
  const cases = [
    { name: "an update run", act: (run) => run.page.click("#body .ph button:has-text('Update 1 AddOn')"), cmd: "install_all", after: updated, title: "Up to date", shot: "first-frame-after-quit" },
    { name: "a row left out", act: (run) => run.page.click("input[aria-label='Include Tidemark']"), cmd: "install_select_addon", after: leftOut, title: "Up to date" },
  ];
  for (const c of cases) {
    const first = await PageRun.open(s.browser, s.server, { table: table({ install_state: before, install_refresh: before, [c.cmd]: { $hold: true } }) });
    await first.settle();
    assert.equal(await first.text("#body .ph .h"), "Updates available", c.name);
    await c.act(first);
    await first.settle();
    // The program is on its way out: no read of the view answers any more.
    await first.set("install_state", { $hold: true });
    await first.set("install_refresh", { $hold: true });
    await first.release(c.cmd, c.after);
    await first.settle();
    const kept = await first.page.evaluate(() => Object.fromEntries(Object.entries(localStorage).filter(([k]) => k.startsWith("veskarn-ui."))));
    await first.close();

    const next = await PageRun.open(s.browser, s.server, { table: table({ app_info: { $hold: true } }), storage: kept });
    await next.settle();
    assert.deepEqual(await next.page.evaluate(() => window.__startup.map((m) => m[0])), ["first frame"], c.name);
    assert.equal(await next.text("#body .ph .h"), c.title, c.name);
    assert.equal((await next.text("#body")).includes("2.3.0"), false, `${c.name}: no version from before the change`);
    if (c.shot) await next.shot(c.shot);
    assert.deepEqual(next.errors, [], c.name);
    await next.close();
  }
});

// "Quit after this finishes" while an update runs, and the program ends before the run's own
// answer reaches the page: what the page read meanwhile (the screen before the run, then the row
// at work) is not what the run ended on. The next start's first frame shows neither; it reads the
// folder afresh and shows what that answers.
test("after Quit after this finishes, the first frame never shows the screen from before the run", async () => {
  const updating = addon("tidemark", "Tidemark", { status: "update_available", installedVersion: "2.3.0", latestVersion: "2.4.0" });
  const before = installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [updating, addon("bigwigs", "BigWigs Bossmods")] } });
  const atWork = installView({ state: "update_available", automatic: false, progress: { addon: "tidemark", percent: 40 },
    pack: { id: "p", addons: [{ ...updating, status: "updating" }, addon("bigwigs", "BigWigs Bossmods")] } });
  const updated = installView({ state: "up_to_date", automatic: false, pack: { id: "p", addons: [addon("tidemark", "Tidemark", { installedVersion: "2.4.0", latestVersion: "2.4.0" }), addon("bigwigs", "BigWigs Bossmods")] } });
  const first = await PageRun.open(s.browser, s.server, { table: table({ install_state: before, install_refresh: before, install_all: { $hold: true } }) });
  await first.settle();
  await first.page.click("#body .ph button:has-text('Update 1 AddOn')");
  await first.settle();
  await first.set("install_state", atWork);
  await first.tick(1000);
  await first.settle();
  await first.set("quit_when_done", null);
  await first.set("window_asks", "quit_busy");
  await first.tick(1000);
  await first.set("window_asks", null);
  await first.page.click(".modal button:has-text('Quit after this finishes')");
  await first.settle();
  assert.equal((await first.calls("quit_when_done")).length, 1);
  // Reads go on until the program ends; the run's answer never arrives.
  await first.tick(1000);
  await first.settle();
  const kept = await first.page.evaluate(() => Object.fromEntries(Object.entries(localStorage).filter(([k]) => k.startsWith("veskarn-ui."))));
  await first.close();

  const next = await PageRun.open(s.browser, s.server, { table: table({ install_state: { $hold: true }, install_refresh: { $hold: true } }), storage: kept });
  await next.settle();
  const body = await next.text("#body");
  assert.equal(body.includes("Updates available"), false, body);
  assert.equal(body.includes("2.3.0"), false, body);
  await next.release("install_state", updated);
  await next.release("install_refresh", updated);
  await next.settle();
  assert.equal(await next.text("#body .ph .h"), "Up to date");
  await next.shot("first-frame-after-quit-mid-run");
  assert.deepEqual(next.errors, []);
  await next.close();
});

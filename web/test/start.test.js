import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon } from "./fixtures.js";

const s = suite();

async function open(extra, options = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra), ...options });
  await run.settle();
  return run;
}

test("app_info refused: the start-failure screen, no refresh pass, no window_started", async () => {
  const run = await open({ app_info: { $refuse: { code: "internal", message: "Something went wrong inside the app. Try again." } } });
  await run.tick(5000);
  assert.equal(await run.text("#body h1"), "Veskarn UI couldn't open its window");
  assert.equal(await run.text("#body .sub"), "Updating to the newest version may fix it.");
  assert.equal(await run.text("#body button"), "Update Veskarn UI");
  // No pass ran: it would have asked window_asks first and marked its steps.
  assert.deepEqual(await run.calls("window_asks"), []);
  assert.deepEqual(await run.page.evaluate(() => window.__startup), []);
  assert.deepEqual(await run.calls("window_started"), []);
  await run.set("app_update_restart", { $refuse: { code: "internal", message: "x" } });
  await run.page.click("#body button");
  await run.settle();
  assert.equal(await run.text("#body .sub"), "No update could be installed. Download Veskarn UI again from veskarn.example and run it.");
  assert.equal(await run.page.locator("#body button").isEnabled(), true);
  assert.deepEqual(run.errors, []);
  await run.close();
});

// Outside the page's control: which calls the page has sent, in order, without the window's own.
const sent = async (run) => (await run.calls()).map((c) => c.cmd).filter((c) => c !== "window_control");

test("app_info refused while the first pass's reads are out: their answers are never taken, and no refusal shows", async () => {
  const reads = ["app_update_state", "session_state", "game_list"];
  const cases = [
    // [case, how the reads answer once app_info is refused]
    ["reads answer", table()],
    ["reads refused", { app_update_state: { $refuse: { code: "internal", message: "no" } }, session_state: { $refuse: { code: "signed_out", message: "You're signed out." } }, game_list: { $refuse: { code: "internal", message: "no" } } }],
    ["reads fail", { app_update_state: { $error: "broken" }, session_state: { $error: "broken" }, game_list: { $error: "broken" } }],
  ];
  for (const [name, answers] of cases) {
    const run = await open({ app_info: { $hold: true }, ...Object.fromEntries(reads.map((r) => [r, { $hold: true }])) });
    assert.deepEqual(await sent(run), ["app_info", ...reads], name);
    await run.release("app_info", { $refuse: { code: "internal", message: "Something went wrong inside the app. Try again." } });
    await run.settle();
    for (const r of reads) await run.release(r, answers[r]);
    await run.tick(5000);
    assert.equal(await run.text("#body h1"), "Veskarn UI couldn't open its window", name);
    assert.equal(await run.page.locator("#nav").isHidden(), true, name);
    assert.equal(await run.page.locator("#notices").evaluate((e) => e.childElementCount), 0, name);
    assert.deepEqual(await sent(run), ["app_info", ...reads], name);
    assert.deepEqual(await run.page.evaluate(() => window.__startup), [], name);
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

test("start: the reads go out with app_info; the install view and updaters go out with window_asks, only when the pass asks for them", async () => {
  const updating = { ready: "1.9.0", last: null, checkedAt: null, protected: null, updating: true };
  const cases = [
    // [case, table entries, the calls after app_info's answer up to window_asks, the heading drawn]
    ["signed in", {}, ["install_state", "addon_updates_state", "window_asks"], "Up to date"],
    ["signed out", { session_state: { state: "signed_out", account: null, signIn: null, notice: null } }, ["window_asks"], "Sign in to get Veskarn UI"],
    ["updating", { app_update_state: updating }, ["window_asks"], "Updating Veskarn UI…"],
  ];
  for (const [name, entries, second, title] of cases) {
    const run = await open({ app_info: { $hold: true }, window_asks: { $hold: true }, ...entries });
    assert.deepEqual(await sent(run), ["app_info", "app_update_state", "session_state", "game_list"], name);
    await run.release("app_info", table().app_info);
    await run.settle();
    // window_asks still out: nothing of the pass is drawn yet.
    assert.deepEqual(await sent(run), ["app_info", "app_update_state", "session_state", "game_list", ...second], name);
    assert.equal(await run.page.locator("#body").evaluate((e) => e.childElementCount), 0, name);
    await run.release("window_asks", null);
    await run.settle();
    assert.equal(await run.text("#body h1, #body h2"), title, name);
    const marks = await run.page.evaluate(() => window.__startup.map((m) => m[0]));
    assert.deepEqual(marks.slice(0, 5), ["app_info", "window_asks", "app_update_state", `session_state ${name === "signed out" ? "signed_out" : "supporter"}`, "game_list"], name);
    assert.equal((await run.calls("window_started")).length, 1, name);
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

test("start: the install view asked for with window_asks, refused, shows as any refused first read does", async () => {
  const run = await open({ window_asks: { $hold: true }, install_state: { $hold: true } });
  await run.release("install_state", { $refuse: { code: "catalog_unreachable", message: "Veskarn UI can't reach its catalog right now." } });
  await run.settle();
  // Taken only once window_asks is back.
  assert.equal(await run.page.locator("#body").evaluate((e) => e.childElementCount), 0);
  await run.release("window_asks", null);
  await run.settle();
  assert.equal(await run.text("#body .ph .h"), "Couldn't check what to install.");
  assert.equal(await run.text("#body .ph .sub"), "Veskarn UI can't reach its catalog right now.");
  assert.equal((await run.calls("install_state")).length, 1);
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("first pass refused: failure screen; a later window focus draws the normal screen", async () => {
  const run = await open({ session_state: { $refuse: { code: "internal", message: "no" } } });
  assert.equal(await run.text("#body h1"), "Veskarn UI couldn't open its window");
  assert.deepEqual(await run.calls("window_started"), []);
  // The refused pass still asked window_asks, and nothing it need not.
  assert.equal((await run.calls("window_asks")).length, 1);
  for (const cmd of ["install_state", "addon_updates_state"]) assert.deepEqual(await run.calls(cmd), [], cmd);
  await run.set("session_state", table().session_state);
  await run.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await run.settle();
  assert.equal(await run.text("#body h2"), "Up to date");
  await run.close();
});

test("window_started is sent exactly once, after the first good pass", async () => {
  const run = await open({});
  await run.tick(10000);
  const calls = await run.page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
  assert.equal(calls.filter((c) => c === "window_started").length, 1);
  assert.ok(calls.indexOf("window_started") > calls.indexOf("game_list"), "sent after the first pass");
  await run.close();
});

test("updating: the updating screen, and no install_state, offer or updater calls", async () => {
  const run = await open({ app_update_state: { ready: "1.9.0", last: null, checkedAt: null, protected: null, updating: true } });
  await run.tick(9000);
  assert.equal(await run.text("#body h2"), "Updating Veskarn UI…");
  assert.equal(await run.text("#body .sub"), "This takes a moment.");
  for (const cmd of ["install_state", "install_refresh", "game_offer", "addon_updates_state"]) assert.deepEqual(await run.calls(cmd), [], cmd);
  assert.equal(await run.page.locator("#nav").isHidden(), true);
  await run.close();
});

test("window_asks answers: close opens the close dialog, quit_busy the quit-when-done dialog", async () => {
  const run = await open({ window_asks: { $seq: ["close", null] } });
  assert.equal(await run.text(".modal h2"), "Close Veskarn UI?");
  assert.equal(await run.page.locator(".modal input[type=checkbox]").isChecked(), true);
  assert.equal(await run.page.evaluate(() => document.activeElement.textContent), "Keep running");
  await run.set("window_close_choose", "hidden");
  await run.page.click(".modal input[type=checkbox]");
  await run.page.click(".modal button:has-text('Quit')");
  await run.settle();
  assert.deepEqual((await run.calls("window_close_choose")).map((c) => c.args), [{ choice: "quit", remember: false }]);
  assert.equal(await run.page.locator(".modal").count(), 0);

  await run.set("window_asks", "quit_busy");
  await run.tick(1000);
  await run.set("window_asks", null);
  assert.equal(await run.text(".modal h2"), "An install is running");
  await run.set("quit_when_done", null);
  await run.page.click(".modal button:has-text('Quit after this finishes')");
  await run.settle();
  assert.equal((await run.calls("quit_when_done")).length, 1);
  await run.close();
});

test("a close answered busy opens the quit-when-done dialog", async () => {
  const run = await open({ window_close: "ask", window_close_choose: "busy" });
  await run.page.click("#close");
  await run.settle();
  await run.page.click(".modal button:has-text('Keep running')");
  await run.settle();
  assert.deepEqual((await run.calls("window_close_choose")).map((c) => c.args), [{ choice: "keep", remember: true }]);
  assert.equal(await run.text(".modal h2"), "An install is running");
  await run.close();
});

test("with a slow install_state, one install poll per 4,000 ms", async () => {
  const run = await open({});
  await run.set("install_state", { $hold: true });
  const before = (await run.calls("install_state")).length;
  // ticks every second; the held call keeps each pass waiting
  for (let i = 0; i < 12; i++) await run.tick(1000);
  const polls = (await run.calls("install_state")).slice(before);
  assert.ok(polls.length >= 2 && polls.length <= 3, `polls: ${polls.length}`);
  for (let i = 1; i < polls.length; i++) assert.ok(polls[i].t - polls[i - 1].t > 4000, "at least 4 s apart");
  await run.close();
});

test("the cached install screen is drawn before the first answer, inert and dimmed", async () => {
  const cached = installView({ state: "update_available", pack: { id: "p", addons: [] }, veskarn: "update_available", veskarnBuild: "3.5.0" });
  const run = await PageRun.open(s.browser, s.server, {
    table: table({ app_info: { $hold: true } }),
    storage: { "veskarn-ui.shown": JSON.stringify({ id: "retail", name: "Retail" }), "veskarn-ui.list.2.retail": JSON.stringify(cached) },
  });
  await run.settle();
  assert.equal(await run.text("#body h2"), "Updates available");
  assert.equal(await run.page.locator("#body .ph").evaluate((e) => e.inert && e.classList.contains("stale")), true);
  const marks = await run.page.evaluate(() => window.__startup.map((m) => m[0]));
  assert.deepEqual(marks, ["first frame"]);
  await run.close();
});

// The view kept for the next start was read while a run worked, and the program ended mid-run:
// the first frame shows no run at work (the row at work as it was before the run took it, no
// progress anywhere). Each case is the view kept, the row that was at work and what it shows,
// and the head.
test("a cached view read mid-run draws no row at work and no progress in the first frame", async () => {
  const rows = (n, from, status) => Array.from({ length: n }, (_, i) => {
    const k = String(from + i).padStart(2, "0");
    return addon(`a${k}`, `AddOn ${k}`, { status, installedVersion: status === "up_to_date" ? "2.0" : null, latestVersion: "2.0", onDisk: status === "up_to_date" });
  });
  const cases = [
    {
      name: "the ninth of 42 new AddOns installing",
      kept: installView({ state: "update_ready", progress: { done: 8, total: 42, key: "a08", percent: 37 },
        pack: { id: "p", addons: [...rows(8, 0, "up_to_date"), ...rows(1, 8, "installing"), ...rows(33, 9, "missing")] } }),
      key: "a08", shows: "Install", title: "Updates available", sub: "34 new AddOns", shot: "first-frame-cut-short-run",
    },
    {
      name: "the last update at work, the state already worded up to date",
      kept: installView({ state: "up_to_date", automatic: false, progress: { done: 1, total: 2, key: "omnicc", percent: 80 },
        pack: { id: "p", addons: [addon("bigwigs", "BigWigs Bossmods"), addon("omnicc", "OmniCC", { status: "updating", latestVersion: "1.1.0" })] } }),
      key: "omnicc", shows: "Update", title: "Updates available", sub: "1 update",
    },
  ];
  for (const c of cases) {
    const run = await PageRun.open(s.browser, s.server, {
      table: table({ app_info: { $hold: true } }),
      storage: { "veskarn-ui.shown": JSON.stringify({ id: "retail", name: "Retail" }), "veskarn-ui.list.2.retail": JSON.stringify(c.kept) },
    });
    await run.settle();
    assert.deepEqual(await run.page.evaluate(() => window.__startup.map((m) => m[0])), ["first frame"], c.name);
    const frame = await run.page.evaluate((key) => ({
      title: document.querySelector("#body .ph .h")?.textContent,
      sub: document.querySelector("#body .ph .sub")?.textContent,
      row: document.querySelector(`.pick[data-key="${key}"] .rstatus`)?.textContent,
      bars: document.querySelectorAll("#body .rowprog").length,
      atWork: [...document.querySelectorAll("#body .chip, #body button")].map((e) => e.textContent).filter((t) => /Installing|Updating/.test(t)),
    }), c.key);
    assert.deepEqual(frame, { title: c.title, sub: c.sub, row: c.shows, bars: 0, atWork: [] }, c.name);
    if (c.shot) await run.shot(c.shot);
    assert.deepEqual(run.errors, [], c.name);
    await run.close();
  }
});

test("a cached view of another game, or unreadable, draws nothing", async () => {
  for (const stored of [JSON.stringify(installView({ game: "forever" })), "{not json"]) {
    const run = await PageRun.open(s.browser, s.server, {
      table: table({ app_info: { $hold: true } }),
      storage: { "veskarn-ui.shown": JSON.stringify({ id: "retail", name: "Retail" }), "veskarn-ui.list.2.retail": stored },
    });
    await run.settle();
    assert.equal(await run.page.locator("#body").evaluate((e) => e.childElementCount), 0);
    await run.close();
  }
});

test("install view with refreshDue: exactly one install_refresh, then install_others", async () => {
  const run = await open({ install_state: installView({ refreshDue: true }) });
  await run.tick(1000);
  const cmds = await run.page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
  assert.ok(cmds.includes("install_refresh"));
  await run.set("install_state", installView());
  await run.tick(9000);
  const after = await run.page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
  assert.equal(after.filter((c) => c === "install_others").length, 1);
  await run.close();
});

test("signed out: passes never call install, offer or updater commands", async () => {
  const run = await open({ session_state: { state: "signed_out", account: null, signIn: null, notice: null } });
  await run.tick(10000);
  for (const cmd of ["install_state", "install_refresh", "game_offer", "addon_updates_state", "install_others"]) {
    assert.deepEqual(await run.calls(cmd), [], cmd);
  }
  await run.close();
});

test("start-up marks: in order, at most 30 of them, and others read once", async () => {
  const run = await open({});
  await run.tick(40000);
  const marks = await run.page.evaluate(() => window.__startup.map((m) => m[0]));
  assert.deepEqual(marks.slice(0, 5), ["app_info", "window_asks", "app_update_state", "session_state supporter", "game_list"]);
  assert.ok(marks.includes("draw") && marks.includes("list") && marks.includes("install up_to_date"));
  assert.equal(marks.filter((m) => m === "others read").length, 1);
  assert.ok(marks.filter((m) => m !== "others read").length <= 30);
  assert.equal((await run.calls("install_others")).length, 1);
  await run.close();
});

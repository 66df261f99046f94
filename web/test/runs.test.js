// What the Install tab says during and after a run: a run that left add-ons undone never shows
// "Done."; the head, the main button and the rows tell the same story at every step of a slow run
// (the back end's view of a run words the row at work "installing" or "updating" and its state
// over the rows as they are, so it can read "up_to_date" while the last row still downloads); the
// notice for a refused folder names the system in its own words. Each mended screen is shot into
// test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon, UPDATES, GAMES } from "./fixtures.js";

const s = suite();

const LINUX = {
  deniedLead: "Linux didn't let Veskarn UI change ",
  deniedAdvice: " Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i clears that), then Try again.",
  deniedReason: "Linux didn't allow the change",
};
const MACOS = {
  deniedLead: "macOS didn't let Veskarn UI change ",
  deniedAdvice: " If macOS asked whether Veskarn UI may change files in that folder, allow it in System Settings under Privacy & Security; otherwise close programs that may have the folder open, then Try again.",
  deniedReason: "macOS didn't allow the change",
};
const WINDOWS = {
  deniedLead: "Windows didn't let Veskarn UI change ",
  deniedAdvice: " If Windows Security says it blocked a change, allow Veskarn UI there; otherwise close programs that may have the folder open, then Try again.",
  deniedReason: "Windows didn't allow the change",
};

function appInfo(words) {
  return { ...table().app_info, systemWords: words };
}

async function open(view, extra = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table({ install_state: view, install_refresh: view, app_info: appInfo(LINUX), ...extra }) });
  await run.settle();
  return run;
}

const notices = (run) => run.page.locator(".notices .ib .grow").allTextContents();

// What the tab says at this moment: the head's title and sub text, its main button, and per row
// its status area (a chip or an action) and its sub line.
const seen = (run, keys) => run.page.evaluate((keys) => {
  const ph = document.querySelector("#body .ph");
  const main = ph ? [...ph.querySelectorAll("button.pri")] : [];
  const rows = {};
  for (const k of keys) {
    const row = document.querySelector(`.pick[data-key="${k}"]`);
    rows[k] = row ? { status: row.querySelector(".rstatus").textContent, sub: row.querySelector(".sub").textContent } : null;
  }
  return {
    title: ph ? ph.querySelector(".h").textContent : null,
    sub: ph ? ph.querySelector(".sub")?.textContent ?? null : null,
    button: main.length ? main[0].textContent : null,
    rows,
  };
}, keys);

const failedWith = (row) => installView({ state: "install_failed", pack: { id: "p", addons: [row, addon("b", "Bravo")] } });
const toDo = (row) => installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [row, addon("b", "Bravo")] } });

test("a run that left add-ons undone shows why and no Done.; a run that did everything shows Done.", async () => {
  const missing = addon("a", "Alpha", { status: "missing", installedVersion: null, latestVersion: "2.0", onDisk: false });
  const cases = [
    {
      name: "the AddOns folder refused the write",
      answer: failedWith(addon("a", "Alpha", { status: "couldnt_write", failure: { cause: "denied", code: 0, kept: true } })),
      says: `${LINUX.deniedLead}Alpha's folder. Nothing was changed.${LINUX.deniedAdvice}`,
    },
    {
      name: "the download failed",
      answer: failedWith(addon("a", "Alpha", { status: "couldnt_download" })),
      says: "Alpha couldn't be downloaded.",
    },
    {
      name: "an answer whose state still asks for work, with a row left undone",
      answer: installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [
        addon("a", "Alpha", { status: "couldnt_verify" }), addon("c", "Charlie", { status: "missing", onDisk: false }),
      ] } }),
      says: null,
    },
    {
      name: "the command was refused",
      answer: { $refuse: { code: "write_failed", message: "Veskarn UI couldn't change the AddOns folder." } },
      after: toDo(missing),
      says: "Veskarn UI couldn't change the AddOns folder.",
    },
    { name: "everything installed", answer: installView(), done: true },
  ];
  for (const c of cases) {
    const run = await open(toDo(missing), { install_all: c.answer });
    await run.set("install_state", c.after || c.answer);
    await run.page.click("#body .ph button.pri");
    await run.settle();
    await run.tick(1000);
    const shown = await notices(run);
    assert.equal(shown.includes("Done."), !!c.done, `${c.name}: ${shown.join(" | ")}`);
    if (c.says) assert.ok(shown.includes(c.says), `${c.name}: ${shown.join(" | ")}`);
    if (c.name === "the AddOns folder refused the write") {
      assert.equal((await seen(run, [])).title, "The update didn't finish");
      await run.shot("runs-failed-no-done");
    }
    assert.deepEqual(run.errors, [], c.name);
    await run.close();
  }
});

test("a refused folder's notice is worded for the system it runs on, one folder or several", async () => {
  const denied = (key, name) => addon(key, name, { status: "couldnt_write", failure: { cause: "denied", code: 0, kept: false } });
  const cases = [
    ["Linux", LINUX, "runs-denied-linux"],
    ["macOS", MACOS, null],
    ["Windows", WINDOWS, null],
    ["an answer without words: the product's own", undefined, null],
  ];
  for (const [name, words, shot] of cases) {
    const w = words || WINDOWS;
    for (const [rows, text] of [
      [[denied("a", "Alpha")], `${w.deniedLead}Alpha's folder.${w.deniedAdvice}`],
      [[denied("a", "Alpha"), denied("c", "Charlie")], `${w.deniedLead}the folders of Alpha and Charlie.${w.deniedAdvice}`],
    ]) {
      const view = installView({ state: "install_failed", pack: { id: "p", addons: rows } });
      const run = await open(view, { app_info: appInfo(words) });
      assert.ok((await notices(run)).includes(text), `${name}: ${(await notices(run)).join(" | ")}`);
      if (shot && rows.length === 1) await run.shot(shot);
      await run.close();
    }
  }
});

// An add-on of several folders fails in one of them: the notice names that folder (in bold), so the
// player clears the right one; the rest of each text is as it was.
test("a failure names the folder it happened in", async () => {
  const failed = (key, name, cause, folder, kept = true, refused = null) => addon(key, name, { status: "couldnt_write", onDisk: true, failure: { cause, code: 0, kept, folder, refused } });
  const cases = [
    ["denied", [failed("t", "Tidemark", "denied", "Tidemark_Options")],
      [`${LINUX.deniedLead}Tidemark's folder Tidemark_Options. Nothing was changed.${LINUX.deniedAdvice}`], "runs-failure-names-folder"],
    ["denied, two add-ons, one folder", [failed("t", "Tidemark", "denied", "Shared"), failed("l", "Tidemark Lib", "denied", "Shared")],
      [`${LINUX.deniedLead}the folder Shared of Tidemark and Tidemark Lib. Nothing was changed.${LINUX.deniedAdvice}`]],
    ["denied, two add-ons, two folders", [failed("t", "Tidemark", "denied", "Tidemark_Options"), failed("l", "Tidemark Lib", "denied", "TidemarkLib")],
      [`${LINUX.deniedLead}Tidemark's folder Tidemark_Options. Nothing was changed.${LINUX.deniedAdvice}`,
        `${LINUX.deniedLead}Tidemark Lib's folder TidemarkLib. Nothing was changed.${LINUX.deniedAdvice}`]],
    ["in use", [failed("t", "Tidemark", "in_use", "Tidemark_Options")],
      ["Tidemark couldn't be updated: another program has one of its files open in the folder Tidemark_Options. Nothing was changed. Close World of Warcraft or the program, then Try again."]],
    ["a link", [failed("l", "Tidemark Lib", "link", "TidemarkLib")],
      ["Veskarn UI didn't change Tidemark Lib: its folder TidemarkLib is a link to another place, which Veskarn UI never writes through. Nothing was changed."]],
    ["a link, two add-ons, one folder", [failed("t", "Tidemark", "link", "Shared"), failed("l", "Tidemark Lib", "link", "Shared")],
      ["Veskarn UI didn't change Tidemark and Tidemark Lib: their folder Shared is a link to another place, which Veskarn UI never writes through. Nothing was changed."]],
    ["no one folder failed", [failed("t", "Tidemark", "denied", null, false)],
      [`${LINUX.deniedLead}Tidemark's folder.${LINUX.deniedAdvice}`]],
    // The back end says which folder refused: the add-on's own is named as above; one that every
    // add-on goes through is named in its own words, whichever add-on folder the step was on.
    ["the add-on's folder refused", [failed("t", "Tidemark", "denied", "Tidemark_Options", true, "addon")],
      [`${LINUX.deniedLead}Tidemark's folder Tidemark_Options. Nothing was changed.${LINUX.deniedAdvice}`]],
    ["the AddOns folder refused", [failed("t", "Tidemark", "denied", "Tidemark", true, "addons")],
      [`${LINUX.deniedLead}World of Warcraft's AddOns folder, so Tidemark couldn't be installed. Nothing was changed.${LINUX.deniedAdvice}`], "runs-failure-addons-refused", ["AddOns"]],
    ["the work folder refused", [failed("t", "Tidemark", "denied", null, true, "work_folder")],
      [`${LINUX.deniedLead}its work folder .veskarn-ui in the game folder, so Tidemark couldn't be installed. Nothing was changed.${LINUX.deniedAdvice}`], "runs-failure-work-folder-refused", [".veskarn-ui"]],
    ["the AddOns folder refused two add-ons, at different folders", [failed("t", "Tidemark", "denied", "Tidemark", true, "addons"), failed("l", "Tidemark Lib", "denied", "TidemarkLib", true, "addons")],
      [`${LINUX.deniedLead}World of Warcraft's AddOns folder, so Tidemark and Tidemark Lib couldn't be installed. Nothing was changed.${LINUX.deniedAdvice}`], null, ["AddOns"]],
  ];
  for (const [name, rows, texts, shot, named] of cases) {
    const run = await open(installView({ state: "install_failed", pack: { id: "p", addons: rows } }));
    const shown = await notices(run);
    for (const text of texts) assert.ok(shown.includes(text), `${name}: ${shown.join(" | ")}`);
    assert.equal(shown.filter((t) => t.includes("didn't") || t.includes("couldn't")).length, texts.length, `${name}: ${shown.join(" | ")}`);
    const folders = named || [...new Set(rows.map((r) => r.failure.folder).filter((f) => f))];
    const bolded = await run.page.locator(".notices .ib .grow b").allTextContents();
    for (const f of folders) assert.ok(bolded.includes(f), `${name}: ${f} is not in bold among ${bolded.join(", ")}`);
    if (shot) await run.shot(shot);
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

// The notice for a refused folder sends the user to a button of the screen it is on: the run's
// refusal (the own add-on's folder, before any group) stays on the screen the run started from.
test("a refused folder's notice names a button its screen has", async () => {
  const writeDenied = `${LINUX.deniedLead}the AddOn's folder. Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i clears that), then Install or Update again.`;
  const denied = addon("a", "Alpha", { status: "couldnt_write", failure: { cause: "denied", code: 0, kept: true } });
  const cases = [
    ["a first install refused", installView({ state: "ready_install", veskarn: "missing", veskarnVersion: null }), { $refuse: { code: "write_denied", message: writeDenied } }, "runs-denied-first-install"],
    ["an update refused", toDo(addon("a", "Alpha", { status: "update_available" })), { $refuse: { code: "write_denied", message: writeDenied } }, null],
    ["a group left unwritten", toDo(addon("a", "Alpha", { status: "update_available" })), failedWith(denied), null],
  ];
  for (const [name, start, answer, shot] of cases) {
    const run = await open(start, { install_all: answer });
    await run.set("install_state", answer.$refuse ? start : answer);
    await run.set("install_refresh", answer.$refuse ? start : answer);
    await run.page.click("#body .ph button.pri");
    await run.tick(1000);
    const notice = (await notices(run)).find((t) => t.startsWith(LINUX.deniedLead));
    assert.ok(notice, name);
    const named = notice.match(/then (.+)\.$/)[1].replace(/ again$/, "").split(" or ");
    const buttons = await run.page.locator("#body .ph button").allTextContents();
    assert.ok(named.some((word) => buttons.some((b) => b.startsWith(word))), `${name}: "${notice}" beside ${buttons.join(", ")}`);
    if (shot) await run.shot(shot);
    await run.close();
  }
});

// One slow run, step by step. Each step changes what the back end answers (the progress poll, the
// install view the refresh loop reads while the run goes on), lets time pass or lets the held
// command answer, then reads the whole tab.
async function stepThrough(name, start, keys, click, command, steps) {
  const run = await open(start, { [command]: { $hold: true } });
  for (const [i, step] of steps.entries()) {
    if (i === 1) {
      await run.page.click(click);
      await run.settle();
    }
    for (const [cmd, answer] of Object.entries(step.set || {})) await run.set(cmd, answer);
    if (step.release) await run.release(command, step.release);
    await run.tick(step.tick || 0);
    const got = await seen(run, keys);
    const want = step.expect;
    assert.deepEqual({ title: got.title, button: got.button, rows: got.rows }, want, `${name}, step ${i}`);
    if (step.shot) await run.shot(step.shot);
  }
  assert.deepEqual(run.errors, [], name);
  await run.close();
}

const progress = (key, percent, done = 0, total = 1) => ({ done, total, key, percent });
const mid = (view, progressView) => ({ ...view, progress: progressView });

test("a slow update of the last row: the head says Updating… until the run answers", async () => {
  const a = (status) => addon("a", "Alpha", { status, installedVersion: status === "up_to_date" ? "1.1" : "1.0", latestVersion: "1.1" });
  const view = (status, state) => installView({ state, automatic: false, pack: { id: "p", addons: [a(status), addon("b", "Bravo")] } });
  const running = (percent) => {
    const p = progress("a", percent);
    // the back end's view while it works on the last row: its state already reads up_to_date
    const v = mid(view("updating", "up_to_date"), p);
    return { install_progress: p, install_state: v, install_refresh: v };
  };
  const row = (status, sub = "1.0 → 1.1") => ({ a: { status, sub }, b: { status: "Up to date", sub: "1.0.0" } });
  await stepThrough("single-row update", view("update_available", "update_available"), ["a", "b"], "#body .ph button:has-text('Update 1 AddOn')", "install_all", [
    { expect: { title: "Updates available", button: "Update 1 AddOn", rows: row("Update") } },
    { set: running(12), tick: 1000, expect: { title: "Updating…", button: "Updating…", rows: row("Updating · 12%") }, shot: "runs-updating-12" },
    { tick: 5000, expect: { title: "Updating…", button: "Updating…", rows: row("Updating · 12%") } },
    { set: running(78), tick: 500, expect: { title: "Updating…", button: "Updating…", rows: row("Updating · 78%") } },
    { set: { install_state: view("up_to_date", "up_to_date") }, release: view("up_to_date", "up_to_date"), tick: 1000,
      expect: { title: "Up to date", button: null, rows: row("Up to date", "1.1") } },
  ]);
});

test("a first install of two add-ons from the update screen: Install, Installing… and the version throughout", async () => {
  const c = (status) => addon("c", "Charlie", { status, installedVersion: status === "up_to_date" ? "9.0" : null, latestVersion: "9.0", onDisk: status === "up_to_date" });
  const d = (status) => addon("d", "Delta", { status, installedVersion: status === "up_to_date" ? "4.2" : null, latestVersion: "4.2", onDisk: status === "up_to_date" });
  const view = (cs, ds, state) => installView({ state, automatic: false, pack: { id: "p", addons: [c(cs), d(ds), addon("b", "Bravo")] } });
  const at = (cs, ds, state, p) => {
    const v = mid(view(cs, ds, state), p);
    return { install_progress: p, install_state: v, install_refresh: v };
  };
  const rows = (cStatus, dStatus) => ({ c: { status: cStatus, sub: "9.0" }, d: { status: dStatus, sub: "4.2" } });
  await stepThrough("two new add-ons", view("missing", "missing", "update_available"), ["c", "d"], "#body .ph button:has-text('Install 2 AddOns')", "install_all", [
    { expect: { title: "Updates available", button: "Install 2 AddOns", rows: rows("Install", "Install") }, shot: "runs-install-two-idle" },
    { set: at("installing", "missing", "update_available", progress("c", 30, 0, 2)), tick: 1000,
      expect: { title: "Installing…", button: "Installing… 1 of 2", rows: rows("Installing · 30%", "Waiting") } },
    // the last row at work: the back end's state reads up_to_date
    { set: at("up_to_date", "installing", "up_to_date", progress("d", 60, 1, 2)), tick: 5000,
      expect: { title: "Installing…", button: "Installing… 2 of 2", rows: rows("Up to date", "Installing · 60%") }, shot: "runs-install-two-running" },
    { set: { install_state: view("up_to_date", "up_to_date", "up_to_date") }, release: view("up_to_date", "up_to_date", "up_to_date"), tick: 1000,
      expect: { title: "Up to date", button: null, rows: rows("Up to date", "Up to date") } },
  ]);
});

test("the first install of the pack stays Installing… when the own add-on is in and the state moves on", async () => {
  const d = (status) => addon("d", "Delta", { status, installedVersion: status === "up_to_date" ? "4.2" : null, latestVersion: "4.2", onDisk: status === "up_to_date" });
  const view = (own, ds, state) => installView({ state, veskarn: own, veskarnVersion: own === "missing" ? null : "3.4.1", pack: { id: "p", addons: [d(ds), addon("b", "Bravo")] } });
  const at = (own, ds, state, p) => {
    const v = mid(view(own, ds, state), p);
    return { install_progress: p, install_state: v, install_refresh: v };
  };
  const rows = (own, dStatus) => ({ veskarnui: own, d: { status: dStatus, sub: "4.2" } });
  const ownMissing = (status) => ({ status, sub: "Required · Veskarn's configuration" });
  const ownIn = (status) => ({ status, sub: "Required · Version 3.4.1" });
  await stepThrough("first install", view("missing", "missing", "ready_install"), ["veskarnui", "d"], "#body .ph button:has-text('Install 2 AddOns')", "install_all", [
    { expect: { title: "Ready to install", button: "Install 2 AddOns", rows: rows(ownMissing("Install"), "Install") } },
    { set: at("missing", "missing", "ready_install", progress("veskarnui", 50)), tick: 1000,
      expect: { title: "Installing…", button: "Installing… 1 of 2", rows: rows(ownMissing("Installing · 50%"), "Waiting") } },
    // the own add-on is in: the back end's state is an update's, then up to date with Delta at work
    { set: at("up_to_date", "installing", "up_to_date", progress("d", 40)), tick: 5000,
      expect: { title: "Installing…", button: "Installing… 2 of 2", rows: rows(ownIn("Up to date"), "Installing · 40%") }, shot: "runs-first-install" },
    { set: { install_state: view("up_to_date", "up_to_date", "up_to_date") }, release: view("up_to_date", "up_to_date", "up_to_date"), tick: 1000,
      expect: { title: "Up to date", button: null, rows: rows(ownIn("Up to date"), "Up to date") } },
  ]);
});

test("one row's own Install: the head keeps its updates, the button and the row say Installing", async () => {
  const d = (status) => addon("d", "Delta", { status, installedVersion: null, latestVersion: "4.2", onDisk: false });
  const view = (ds, state) => installView({ state, automatic: false, pack: { id: "p", addons: [d(ds), addon("b", "Bravo")] } });
  const p = progress("d", 25);
  const v = mid(view("installing", "up_to_date"), p);
  await stepThrough("row install", view("missing", "update_available"), ["d"], ".pick[data-key=d] button:has-text('Install')", "install_one", [
    { expect: { title: "Updates available", button: "Install 1 AddOn", rows: { d: { status: "Install", sub: "4.2" } } } },
    { set: { install_progress: p, install_state: v, install_refresh: v }, tick: 5000,
      expect: { title: "Updates available", button: "Installing… 1 of 1", rows: { d: { status: "Installing · 25%", sub: "4.2" } } } },
  ]);
});

// A first install of three groups (the own add-on, Tidemark, then Tidemark Lib which it needs)
// while the view read before the run, or at one step of it, is all the page has: the rows follow
// the progress answers alone. A group gone by may have failed, which the progress does not tell,
// so it claims nothing (P) until a view says how it went; the own add-on, whose failure would end
// the run, reads done once a group is at work. Each case is the progress answers in turn, what the
// view read during the run says (held open: no newer view comes), and what each row says at each
// answer.
test("rows during a three-group run follow the progress, whatever view the page holds", async () => {
  const t = (status) => addon("tidemark", "Tidemark", { status, installedVersion: null, latestVersion: "2.1", onDisk: false });
  const lib = (status) => addon("tidemark-lib", "Tidemark Lib", { status, installedVersion: null, latestVersion: "0.9", onDisk: false, neededBy: ["Tidemark"] });
  const view = (own, ts, ls, state, p = null) => installView({ state, veskarn: own, veskarnVersion: own === "missing" ? null : "3.4.1", progress: p,
    pack: { id: "p", addons: [t(ts), lib(ls), addon("b", "Bravo")] } });
  const before = view("missing", "missing", "missing", "ready_install");
  const keys = ["veskarnui", "tidemark", "tidemark-lib"];
  const W = "Waiting", U = "Up to date", P = "";
  const cases = [
    {
      name: "each group seen at work",
      steps: [
        [progress("veskarnui", 40), "Installing… 1 of 3", ["Installing · 40%", W, W]],
        [progress("tidemark", 0, 0, 2), "Installing… 2 of 3", [U, "Installing · 0%", W]],
        [progress("tidemark-lib", 55, 1, 2), "Installing… 3 of 3", [U, P, "Installing · 55%"]],
        // the groups are all gone by; the run still works (removals, the answer's view)
        [null, "Installing…", [U, P, P]],
      ],
      shot: [1, "runs-three-groups"],
    },
    {
      name: "a group done between two polls",
      steps: [
        [progress("veskarnui", 90), "Installing… 1 of 3", ["Installing · 90%", W, W]],
        [progress("tidemark-lib", 10, 1, 2), "Installing… 3 of 3", [U, P, "Installing · 10%"]],
      ],
    },
    {
      name: "nothing at work before the own add-on, nor between it and the groups",
      steps: [
        [null, "Installing…", [W, W, W]],
        [progress("veskarnui", null), "Installing… 1 of 3", ["Installing…", W, W]],
        // the own add-on gone by, and nothing at work yet to tell it was done
        [null, "Installing…", [P, W, W]],
        [progress("tidemark", 100, 0, 2), "Installing… 2 of 3", [U, "Installing · 100%", W]],
      ],
    },
    {
      name: "a view read while Tidemark was at work, then the run moves on",
      // the refresh loop reads it once, at the second answer; later reads stay open
      read: view("up_to_date", "installing", "missing", "up_to_date", progress("tidemark", 100, 0, 2)),
      steps: [
        [progress("tidemark", 100, 0, 2), "Installing… 2 of 3", [U, "Installing · 100%", W]],
        [progress("tidemark-lib", 0, 1, 2), "Installing… 3 of 3", [U, P, "Installing · 0%"]],
        [null, "Installing…", [U, P, P]],
      ],
    },
  ];
  for (const c of cases) {
    const run = await open(before, { install_all: { $hold: true } });
    await run.page.click("#body .ph button:has-text('Install 3 AddOns')");
    await run.settle();
    await run.set("install_state", c.read ? { $seq: [c.read, { $hold: true }] } : { $hold: true });
    for (const [i, [p, button, rows]] of c.steps.entries()) {
      await run.set("install_progress", p);
      // past the 4 s between reads of the view, so the loop asks for it (and gets the case's view)
      await run.tick(i === 0 ? 4500 : 500);
      const got = await seen(run, keys);
      assert.deepEqual({ button: got.button, rows: keys.map((k) => got.rows[k].status) }, { button, rows }, `${c.name}, answer ${i}`);
      if (c.shot && c.shot[0] === i) await run.shot(c.shot[1]);
    }
    const after = view("up_to_date", "up_to_date", "up_to_date", "up_to_date");
    await run.set("install_state", after);
    await run.set("install_refresh", after);
    await run.release("install_all", after);
    await run.tick(1000);
    const end = await seen(run, keys);
    assert.deepEqual(keys.map((k) => end.rows[k].status), [U, U, U], `${c.name}, after the run`);
    assert.deepEqual(run.errors, [], c.name);
    await run.close();
  }
});

// A group that fails does not end the run, and the progress names only the group at work: a row
// the run has gone by reads as the views read during the run say, never done on the strength of
// an older one. Three updates; Bravo's download fails while Charlie's starts. Each step is the
// progress answer, the view the loop's next read answers (null: the read stays open, the page
// keeps the view it has), and what each row's status says.
test("a group that failed does not read Up to date while the run goes on; one a view says was done does", async () => {
  const row = (key, name, status) => addon(key, name, { status, installedVersion: status === "up_to_date" ? "1.1" : "1.0", latestVersion: "1.1" });
  const view = (a, b, c, state = "update_available", p = null) => installView({ state, automatic: false, progress: p,
    pack: { id: "p", addons: [row("alpha", "Alpha", a), row("bravo", "Bravo", b), row("charlie", "Charlie", c)] } });
  const keys = ["alpha", "bravo", "charlie"];
  const W = "Waiting", U = "Up to date", P = "", FAILED = "Couldn't download";
  const steps = [
    [progress("alpha", 50, 0, 3), view("updating", "update_available", "update_available", "update_available", progress("alpha", 50, 0, 3)),
      ["Updating · 50%", W, W]],
    [progress("bravo", 20, 1, 3), view("up_to_date", "updating", "update_available", "update_available", progress("bravo", 20, 1, 3)),
      [U, "Updating · 20%", W]],
    // Bravo failed; the view in hand was read while it was at work
    [progress("charlie", 0, 2, 3), null, [U, P, "Updating · 0%"], "runs-failed-row-passed"],
    [progress("charlie", 70, 2, 3), view("up_to_date", "couldnt_download", "updating", "update_available", progress("charlie", 70, 2, 3)),
      [U, FAILED, "Updating · 70%"], "runs-failed-row-told"],
  ];
  const run = await open(view("update_available", "update_available", "update_available"), { install_all: { $hold: true } });
  await run.page.click("#body .ph button:has-text('Update 3 AddOns')");
  await run.settle();
  for (const [i, [p, read, rows, shot]] of steps.entries()) {
    await run.set("install_progress", p);
    if (read) {
      await run.set("install_state", read);
      await run.release("install_state", read);
    } else {
      await run.set("install_state", { $hold: true });
    }
    // past the 4 s between reads of the view, so the loop asks for it
    await run.tick(4500);
    const got = await seen(run, keys);
    assert.deepEqual({ title: got.title, rows: keys.map((k) => got.rows[k].status) }, { title: "Updating…", rows }, `step ${i}`);
    if (shot) await run.shot(shot);
  }
  const after = view("up_to_date", "couldnt_download", "up_to_date", "install_failed");
  await run.set("install_state", after);
  await run.set("install_refresh", after);
  await run.release("install_state", after);
  await run.release("install_all", after);
  await run.tick(1000);
  const end = await seen(run, keys);
  assert.deepEqual({ title: end.title, rows: keys.map((k) => end.rows[k].status) }, { title: "The update didn't finish", rows: [U, FAILED, U] });
  assert.deepEqual(run.errors, []);
  await run.close();
});

// How each row action is started: a button of the row, an item of its menu, and the dialog's
// button where it asks first.
const row$ = (key) => `.pick[data-key="${key}"]`;
const ROW_ACTIONS = {
  "Use Veskarn's version": ["install_use_veskarn", (k) => [`${row$(k)} button:has-text("Use Veskarn's version")`]],
  "Reinstall": ["install_use_veskarn", (k) => [`${row$(k)} button.more`, ".rmenu button:has-text('Reinstall')"]],
  "Manage with Veskarn UI": ["install_use_veskarn", (k) => [`${row$(k)} button.more`, ".rmenu button:has-text('Manage with Veskarn UI')"]],
  "Install": ["install_one", (k) => [`${row$(k)} button:has-text('Install')`]],
  "Update": ["install_one", (k) => [`${row$(k)} button:has-text('Update')`]],
  "Try again": ["install_one", (k) => [`${row$(k)} button:has-text('Try again')`]],
  "Uninstall": ["install_uninstall", (k) => [`${row$(k)} button.more`, ".rmenu button:has-text('Uninstall…')", ".modal button:has-text('Uninstall')"]],
  "Remove": ["install_uninstall", (k) => [`${row$(k)} button:has-text('Remove')`, ".modal button:has-text('Remove')"]],
  "the new setup's Install": ["install_one", () => [".setupline button:has-text('Install')"]],
};

// then: the back end's answers once the command is sent (a menu's button reads the view again).
async function start(run, action, key = "a", then = {}) {
  const selectors = ROW_ACTIONS[action][1](key);
  for (const [i, selector] of selectors.entries()) {
    if (i === selectors.length - 1) for (const [cmd, answer] of Object.entries(then)) await run.set(cmd, answer);
    await run.page.click(selector);
    await run.tick(20); // a menu is placed on the next animation frame
  }
  await run.settle();
}

// The commands the page asked for that change the game folder, in order, with their arguments.
const READS = ["install_state", "install_refresh", "install_progress", "install_icons", "install_others"];
const changes = async (run) => (await run.calls()).filter((c) => c.cmd.startsWith("install_") && !READS.includes(c.cmd)).map((c) => [c.cmd, c.args]);

const undoneRow = (extra = {}) => addon("a", "Alpha", { status: "couldnt_write", failure: { cause: "denied", code: 1, kept: true }, ...extra });
const failedRow = (extra = {}) => installView({ state: "install_failed", pack: { id: "p", addons: [undoneRow(extra), addon("b", "Bravo")] } });
const withRow = (row, state = "up_to_date") => installView({ state, automatic: false, pack: { id: "p", addons: [row, addon("b", "Bravo")] } });

// The row actions that can leave their row undone, each with the row it starts from, and the
// screen that row is on.
const FAILING = [
  ["Use Veskarn's version", addon("a", "Alpha", { status: "changed_locally" })],
  ["Reinstall", addon("a", "Alpha")],
  ["Manage with Veskarn UI", addon("a", "Alpha", { status: "installed_outside", selected: false })],
  ["Install", addon("a", "Alpha", { status: "missing", onDisk: false, installedVersion: null })],
  ["Update", addon("a", "Alpha", { status: "update_available", installedVersion: "0.9" })],
];
const stateOf = (row) => (row.status === "missing" || row.status === "update_available" ? "update_available" : "up_to_date");

// A row whose action failed offers Try again, which asks for that action again: a take-over that
// failed (an immutable folder, say) is not an install, which would leave the changed files as
// they are and the row back at "Changed locally" without a word.
test("a row's Try again asks for the action that failed on it", async () => {
  for (const [action, row] of FAILING) {
    const command = ROW_ACTIONS[action][0];
    const run = await open(withRow(row, stateOf(row)), { [command]: failedRow(), install_one: failedRow() });
    await start(run, action, "a", { install_state: failedRow() });
    await run.tick(1000);
    // failing again, then once more: each Try again asks for the same
    for (const round of [1, 2]) {
      await start(run, "Try again");
      await run.tick(1000);
      assert.deepEqual(await changes(run), Array(round + 1).fill([command, { addon: "a" }]), `${action}, Try again ${round}`);
    }
    if (action === "Use Veskarn's version") await run.shot("runs-try-again-use-veskarn");
    assert.deepEqual(run.errors, [], action);
    await run.close();
  }
});

// What a row's Try again asks for is what last left that row undone: once the row has been put
// right meanwhile, a later failure of a whole-pack run is an install's again.
test("a row's Try again after a whole run failed it is an install, whatever failed on it before", async () => {
  const run = await open(withRow(addon("a", "Alpha", { status: "changed_locally" })), { install_use_veskarn: failedRow(), install_one: failedRow(), install_all: failedRow() });
  await start(run, "Use Veskarn's version", "a", { install_state: failedRow() });
  await run.tick(1000);
  // a new release: the loop reads the row to update, and the whole run fails on it
  await run.set("install_state", withRow(addon("a", "Alpha", { status: "update_available", installedVersion: "0.9" }), "update_available"));
  await run.tick(5000);
  await run.set("install_state", failedRow());
  await run.page.click("#body .ph button:has-text('Update 1 AddOn')");
  await run.tick(1000);
  await start(run, "Try again");
  await run.tick(1000);
  assert.deepEqual((await run.calls("install_one")).map((c) => c.args), [{ addon: "a" }]);
  assert.equal((await run.calls("install_use_veskarn")).length, 1);
  await run.close();
});

// The head's Try again runs the whole pack again, which forgets every failure and passes by a
// changed or outside row: a row that "Use Veskarn's version" (or the menu's take-overs) left undone
// would go back to "Changed locally" without a word. So after the whole run the head asks again for
// what failed on such a row, and keeps asking at every Try again while it fails; a row a plain
// install left undone is the whole run's.
test("the head's Try again asks again for what failed on a row, after the whole run", async () => {
  const headTryAgain = "#body .ph button:has-text('Try again')";
  for (const [action, row] of FAILING) {
    const command = ROW_ACTIONS[action][0];
    // the whole run passes a changed or outside row by, and leaves it as it was
    const whole = command === "install_one" ? failedRow() : withRow(row, stateOf(row));
    const run = await open(withRow(row, stateOf(row)), { [command]: failedRow(), install_try_again: whole });
    await start(run, action, "a", { install_state: failedRow(), install_refresh: failedRow() });
    await run.tick(1000);
    const first = [[command, { addon: "a" }]];
    const again = command === "install_one" ? [["install_try_again", {}]] : [["install_try_again", {}], [command, { addon: "a" }]];
    // Veskarn's version put in place of what stood there is no update: the head says what it was.
    const title = command === "install_use_veskarn" ? "Alpha wasn't put in place" : "The update didn't finish";
    for (const round of [1, 2]) {
      assert.equal((await seen(run, [])).title, title, `${action}, before Try again ${round}`);
      await run.page.click(headTryAgain);
      await run.settle();
      await run.tick(1000);
      assert.deepEqual(await changes(run), [...first, ...again, ...(round === 2 ? again : [])], `${action}, Try again ${round}`);
    }
    const end = await seen(run, ["a"]);
    assert.deepEqual({ title: end.title, a: end.rows.a.status }, { title, a: "Couldn't install" }, action);
    if (action === "Use Veskarn's version") {
      assert.ok((await notices(run)).includes(`${LINUX.deniedLead}Alpha's folder. Nothing was changed.${LINUX.deniedAdvice}`));
      await run.shot("runs-head-try-again-use-veskarn");
    }
    assert.deepEqual(run.errors, [], action);
    await run.close();
  }
});

// A take-over that failed on a row (an immutable folder, say) has already handed the add-on to
// Veskarn UI; the row's Try again asks again for its back-up and install of that add-on, which an
// install would not do: it keeps the other manager's files. So too when another row's command ran
// while the take-over did, and when the take-over was of every add-on another manager updated.
test("a row's Try again after a failed take-over asks for the take-over's install of that add-on", async () => {
  const wowup = [{ id: "wowup", name: "WowUp", site: "CurseForge", confirmed: true }];
  const handed = (key, name) => addon(key, name, { status: "outside_current", updatedBy: "WowUp", able: ["wowup"] });
  const pack = (...addons) => installView({ state: "up_to_date", automatic: false, updaters: wowup, pack: { id: "p", addons } });
  const updates = (extra) => ({ ...UPDATES, options: [{ id: "wowup", name: "WowUp", icon: null }], chosen: "wowup", handed: 1, ...extra });
  const failedAlpha = { name: "Alpha", status: "couldnt_write", failure: { cause: "denied", code: 1, kept: true } };
  const alphaFailed = (...others) => installView({ state: "install_failed", updaters: wowup, pack: { id: "p", addons: [undoneRow(), ...others] } });
  const takeOver$ = ".modal button:has-text('Take over updates')";
  const fromMenu = [`${row$("a")} button.more`, ".rmenu button:has-text('Manage updates with Veskarn UI…')", takeOver$];
  const cases = [
    { name: "one add-on, from its row's menu", key: "a", view: pack(handed("a", "Alpha"), addon("b", "Bravo")), updates: updates(),
      plan: { count: 1, name: "Alpha", current: 0, replaced: 1, by: ["WowUp"] }, taken: { done: 0, failed: [failedAlpha] },
      clicks: fromMenu, after: alphaFailed(addon("b", "Bravo")), shot: "runs-take-over-try-again" },
    { name: "every add-on WowUp updated, from the first-run question", key: "*", view: pack(handed("a", "Alpha"), handed("c", "Charlie"), addon("b", "Bravo")),
      updates: updates({ ask: true, handed: 2 }), plan: { count: 2, name: null, current: 0, replaced: 2, by: ["WowUp"] },
      taken: { done: 1, failed: [failedAlpha] },
      clicks: [".modal .opt:has-text('Veskarn UI')", ".modal button:has-text('Continue')", takeOver$],
      after: alphaFailed(addon("c", "Charlie"), addon("b", "Bravo")) },
    { name: "one add-on, while another row installs", key: "a", view: pack(handed("a", "Alpha"), addon("b", "Bravo", { status: "missing", onDisk: false, installedVersion: null })),
      updates: updates(), plan: { count: 1, name: "Alpha", current: 0, replaced: 1, by: ["WowUp"] }, taken: { done: 0, failed: [failedAlpha] },
      busy: `${row$("b")} button:has-text('Install')`, clicks: fromMenu, after: alphaFailed(addon("b", "Bravo")) },
  ];
  for (const c of cases) {
    const run = await open(c.view, { addon_updates_state: c.updates, addon_takeover_plan: c.plan,
      addon_take_over: { ...c.taken, install: c.after }, install_one: { $hold: true }, install_use_veskarn: c.after });
    if (c.busy) {
      await run.page.click(c.busy);
      await run.settle();
    }
    for (const selector of c.clicks) {
      if (selector === takeOver$) for (const cmd of ["install_state", "install_refresh"]) await run.set(cmd, c.after);
      await run.page.click(selector);
      await run.tick(20);
    }
    await run.settle();
    assert.deepEqual((await run.calls("addon_take_over")).map((x) => x.args), [{ addon: c.key }], c.name);
    if (c.busy) await run.release("install_one", c.after);
    await run.tick(1000);
    // No update ran: the head says what did not finish, and so does a check for updates.
    const taken = await seen(run, ["a"]);
    assert.deepEqual({ title: taken.title, a: taken.rows.a.status }, { title: "Taking over updates didn't finish", a: "Couldn't install" }, c.name);
    if (c.shot) await run.shot(`${c.shot}-head`);
    await run.page.click(`${row$("a")} button:has-text('Try again')`);
    await run.settle();
    await run.tick(1000);
    const busy = c.busy ? [["install_one", { addon: "b" }]] : [];
    assert.deepEqual(await changes(run), [...busy, ["install_use_veskarn", { addon: "a" }]], c.name);
    const end = await seen(run, ["a"]);
    assert.deepEqual({ title: end.title, a: end.rows.a.status }, { title: "Taking over updates didn't finish", a: "Couldn't install" }, c.name);
    if (c.shot) await run.shot(c.shot);
    assert.deepEqual(run.errors, [], c.name);
    await run.close();
  }
});

// Every row action, from the click to the command's answer: first before any progress names the
// row (the back end may wait on the folder or the catalog), then with the progress naming it and
// the view the loop reads meanwhile, whose state reads up_to_date over the row at work. The head
// and the row say the same at each step; the head never reads "Up to date" beside a row at work.
test("a row's action: the head and the row say the same from the click to the answer", async () => {
  const own = (extra) => ({ veskarn: "up_to_date", newSetup: false, ...extra });
  const cases = [
    { action: "Use Veskarn's version", row: { status: "changed_locally" }, during: "updating",
      head: ["Updating…", "Updating… 1 of 1"], at: ["Updating…", "Updating · 0%"], shot: "runs-row-use-veskarn" },
    { action: "Reinstall", row: {}, during: "updating", head: ["Updating…", "Updating… 1 of 1"], at: ["Updating…", "Updating · 0%"] },
    { action: "Manage with Veskarn UI", row: { status: "installed_outside", selected: false }, during: "updating",
      head: ["Updating…", "Updating… 1 of 1"], at: ["Updating…", "Updating · 0%"] },
    { action: "Uninstall", row: {}, head: ["Uninstalling…", "Uninstalling… 1 of 1"], at: ["Uninstalling…", "Uninstalling…"], shot: "runs-row-uninstall" },
    { action: "Remove", row: { key: "retired:9", status: "retired" }, head: ["Removing…", "Removing… 1 of 1"], at: ["Removing…", "Removing…"] },
    { action: "Try again", row: { status: "couldnt_download" }, state: "install_failed", during: "updating",
      head: ["Updating…", "Updating… 1 of 1"], at: ["Updating…", "Updating · 0%"] },
    // on an update screen the head keeps its updates and the main button tells of the work
    { action: "Install", row: { status: "missing", onDisk: false, installedVersion: null }, state: "update_available", during: "installing",
      head: ["Updates available", "Installing… 1 of 1"], at: ["Installing…", "Installing · 0%"], shot: "runs-row-install" },
    { action: "Update", row: { status: "update_available", installedVersion: "0.9" }, state: "update_available", during: "updating",
      head: ["Updates available", "Updating… 1 of 1"], at: ["Updating…", "Updating · 0%"] },
    { action: "the new setup's Install", key: "veskarnui", row: {}, state: "update_available", view: own({ newSetup: true }),
      head: ["Updates available", "Updating… 1 of 1"], at: ["Updating…", "Updating · 0%"] },
  ];
  for (const c of cases) {
    const [command] = ROW_ACTIONS[c.action];
    const row = addon(c.row.key || "a", "Alpha", c.row);
    const view = (status, state) => installView({ state, automatic: false, ...(c.view || {}),
      pack: { id: "p", addons: [status ? { ...row, status } : row, addon("b", "Bravo")] } });
    const key = c.key || row.key;
    const before = view(null, c.state || "up_to_date");
    const after = view("up_to_date", "up_to_date");
    const run = await open(before, { [command]: { $hold: true } });
    await start(run, c.action, key);
    const steps = [["at the click", null, null, c.at[0]]];
    const p = c.action.startsWith("Uninstall") || c.action === "Remove" ? null : progress(key, 0);
    const during = { ...view(c.during || null, "up_to_date"), progress: p };
    steps.push(["with the progress and a view read meanwhile", p, during, c.at[1]]);
    for (const [i, [when, answer, read, status]] of steps.entries()) {
      if (i > 0) {
        await run.set("install_progress", answer);
        await run.set("install_state", read);
        await run.tick(4500);
      }
      const got = await seen(run, [key]);
      assert.deepEqual({ title: got.title, button: got.button, status: got.rows[key].status }, { title: c.head[0], button: c.head[1], status }, `${c.action}, ${when}`);
      if (i === 1 && c.shot) await run.shot(c.shot);
    }
    await run.set("install_progress", null);
    await run.set("install_state", after);
    await run.release(command, after);
    await run.tick(1000);
    const end = await seen(run, [key]);
    assert.equal(end.title, "Up to date", `${c.action}, after the answer`);
    assert.deepEqual(run.errors, [], c.action);
    await run.close();
  }
});

// The game's work folder refused (another user's, a link, or any other refusal of the system): no
// update ran, so the head says the folder can't be used, and the words say why, the system named in
// its own words, with the button the words name, instead of rows it could not read.
test("a refused work folder is said instead of the rows, for every cause", async () => {
  const lead = "Veskarn UI couldn't use its work folder .veskarn-ui in the game folder";
  const cases = [
    ["another user's", "denied", `${LINUX.deniedLead}its work folder .veskarn-ui in the game folder.${LINUX.deniedAdvice}`, "runs-work-folder-denied"],
    ["a link", "link", "Veskarn UI didn't change its work folder .veskarn-ui in the game folder: it is a link to another place, which Veskarn UI never writes through.", "runs-work-folder-link"],
    ["in use", "in_use", `${lead}: another program has it open. Close World of Warcraft or the program, then Try again.`, null],
    ["a full disk", "disk_full", `${lead}: there isn't enough free space on drive D:. Free up space, then Try again.`, "runs-work-folder-disk-full"],
    ["a read-only drive", "read_only", `${lead}: drive D: is read-only.`, null],
    ["gone", "missing", `${lead}: the folder wasn't found. Check the game folder in the game menu at the top.`, null],
    ["unknown", "unknown", `${lead} for an unknown reason. Try again; if it keeps happening, tell us.`, null],
    ["a word this page does not know", "something_new", `${lead} for an unknown reason. Try again; if it keeps happening, tell us.`, null],
  ];
  for (const [name, cause, says, shot] of cases) {
    const rows = [addon("a", "Alpha", { status: "installed_outside" }), addon("b", "Bravo", { status: "missing", onDisk: false })];
    const view = installView({ state: "install_failed", workFolder: cause, drive: "D:", pack: { id: "p", addons: rows } });
    const run = await open(view);
    const got = await seen(run, ["a", "b"]);
    assert.deepEqual(got, { title: "Veskarn UI can't use this game folder", sub: says, button: "Try again", rows: { a: null, b: null } }, name);
    if (shot) await run.shot(shot);
    await run.page.click("#body .ph button:has-text('Try again')");
    await run.settle();
    assert.equal((await seen(run, [])).title, "Veskarn UI can't use this game folder", `${name}, after Try again`);
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

// An uninstall the system refused (a folder set immutable, say) changed nothing: the back end keeps
// the add-on chosen and its row says the uninstall failed, naming the folder that refused. The head
// is not "Up to date" while it stands; the notice names the folder and says to uninstall again (the
// refusal's own words, written for an install, are not shown); the row's Try again and the head's
// ask for the uninstall again, the head's after the whole run when an install failed too.
test("a failed uninstall: the row says so and where, and Try again uninstalls again", async () => {
  const refused = { $refuse: { code: "write_denied", message: `${LINUX.deniedLead}the AddOn's folder. Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i clears that), then Install or Update again.` } };
  const unremoved = addon("a", "Alpha", { status: "couldnt_uninstall", failure: { cause: "denied", code: 0, kept: true, folder: "Alpha_Options" } });
  const says = `${LINUX.deniedLead}Alpha's folder Alpha_Options. Nothing was changed. Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i clears that), then uninstall it again.`;
  const uninstall = ["install_uninstall", { addon: "a" }];
  const cases = [
    { name: "only the uninstall failed", others: [addon("b", "Bravo")], title: "Alpha wasn't uninstalled",
      sub: "Its folders were left as they were.", head: [uninstall], shot: "runs-uninstall-failed" },
    { name: "an install failed too", others: [addon("b", "Bravo", { status: "couldnt_download" })], title: "The update didn't finish",
      sub: "Your AddOns were left as they were. Everything else is installed.", head: [["install_try_again", {}], uninstall], shot: "runs-uninstall-failed-beside-install" },
  ];
  for (const c of cases) {
    const after = installView({ state: "install_failed", pack: { id: "p", addons: [unremoved, ...c.others] } });
    const run = await open(withRow(addon("a", "Alpha"), "up_to_date"), { install_uninstall: refused, install_try_again: after });
    await start(run, "Uninstall", "a", { install_state: after, install_refresh: after });
    await run.tick(1000);
    const shown = await notices(run);
    assert.ok(shown.includes(says), `${c.name}: ${shown.join(" | ")}`);
    assert.ok(!shown.some((t) => t.includes("Install or Update again")), `${c.name}: ${shown.join(" | ")}`);
    assert.ok((await run.page.locator(".notices .ib .grow b").allTextContents()).includes("Alpha_Options"), c.name);
    const got = await seen(run, ["a"]);
    assert.deepEqual({ title: got.title, sub: got.sub, button: got.button, a: got.rows.a.status }, { title: c.title, sub: c.sub, button: "Try again", a: "Couldn't uninstall" }, c.name);
    assert.equal(await run.page.locator(`${row$("a")} .racts button`).allTextContents().then((b) => b.join()), "Try again", c.name);
    assert.equal(await run.text(`${row$("a")} .sub`), "1.0.0 · Couldn't move its folder Alpha_Options", c.name);
    if (c.shot) await run.shot(c.shot);
    await start(run, "Try again");
    await run.tick(1000);
    await run.page.click("#body .ph button:has-text('Try again')");
    await run.settle();
    await run.tick(1000);
    assert.deepEqual(await changes(run), [uninstall, uninstall, ...c.head], c.name);
    assert.deepEqual(run.errors, [], c.name);
    await run.close();
  }
});

// The user leaves out an add-on whose uninstall failed: it is theirs to keep now, left as it is, and
// the failure is moot; no notice speaks of it, least of all in an install's words.
test("leaving out an add-on whose uninstall failed drops the failure's notice", async () => {
  const refused = { $refuse: { code: "write_denied", message: `${LINUX.deniedLead}the AddOn's folder. Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i clears that), then Install or Update again.` } };
  const unremoved = addon("a", "Alpha", { status: "couldnt_uninstall", failure: { cause: "denied", code: 0, kept: true, folder: "Alpha_Options" } });
  const failed = installView({ state: "install_failed", pack: { id: "p", addons: [unremoved, addon("b", "Bravo")] } });
  const leftOut = installView({ pack: { id: "p", addons: [addon("a", "Alpha", { status: "not_managed", selected: false }), addon("b", "Bravo")] } });
  const run = await open(withRow(addon("a", "Alpha"), "up_to_date"), { install_uninstall: refused, install_select_addon: leftOut });
  await start(run, "Uninstall", "a", { install_state: failed, install_refresh: failed });
  await run.tick(1000);
  for (const cmd of ["install_state", "install_refresh"]) await run.set(cmd, leftOut);
  await run.page.click(`input[aria-label='Include Alpha']`);
  await run.settle();
  await run.tick(1000);
  assert.equal((await seen(run, [])).title, "Up to date");
  assert.deepEqual(await notices(run), []);
  assert.deepEqual(run.errors, []);
  await run.close();
});

const selectGame = (id) => ({ selected: GAMES.games.find((g) => g.id === id), games: GAMES.games });
const inGame = (game, view) => ({ ...view, game });

// The game picker to another game, whose view the back end then answers.
async function switchTo(run, id, view) {
  for (const cmd of ["install_state", "install_refresh"]) await run.set(cmd, view);
  await run.set("game_select", selectGame(id));
  await run.set("game_list", selectGame(id));
  await run.page.click("#game button.game");
  await run.settle();
  await run.page.click(`.gmenu button[data-game=${id}]`);
  await run.settle();
  await run.tick(1000);
}

// What a row's Try again asks for is kept per game: a row that failed on Retail and then failed, or
// whose neighbour was installed, on another game asks on Retail again for what failed on it there.
test("a row's Try again asks, per game, for what failed on it in that game", async () => {
  const changed = addon("a", "Alpha", { status: "changed_locally" });
  const toInstall = (key, name) => addon(key, name, { status: "missing", onDisk: false, installedVersion: null });
  const cases = [
    { name: "the same row fails on Forever on its install", forever: withRow(toInstall("a", "Alpha"), "update_available"), click: "a",
      answer: failedRow(), again: "install_one" },
    { name: "another row installed on Forever", forever: installView({ state: "update_available", automatic: false, pack: { id: "p", addons: [toInstall("c", "Charlie"), addon("b", "Bravo")] } }),
      click: "c", answer: installView({ pack: { id: "p", addons: [addon("c", "Charlie"), addon("b", "Bravo")] } }), again: null },
  ];
  for (const c of cases) {
    const run = await open(withRow(changed), { install_use_veskarn: failedRow(), install_one: inGame("forever", c.answer) });
    await start(run, "Use Veskarn's version", "a", { install_state: failedRow(), install_refresh: failedRow() });
    await run.tick(1000);
    await switchTo(run, "forever", inGame("forever", c.forever));
    await start(run, "Install", c.click, { install_state: inGame("forever", c.answer), install_refresh: inGame("forever", c.answer) });
    await run.tick(1000);
    await switchTo(run, "retail", failedRow());
    await start(run, "Try again");
    await run.tick(1000);
    const use = ["install_use_veskarn", { addon: "a" }];
    const expected = [use, ["install_one", { addon: c.click }], use];
    if (c.again) {
      // and Forever's Try again is still what failed there
      await switchTo(run, "forever", inGame("forever", failedRow()));
      await start(run, "Try again");
      await run.tick(1000);
      expected.push([c.again, { addon: "a" }]);
    }
    assert.deepEqual(await changes(run), expected, c.name);
    assert.deepEqual(run.errors, [], c.name);
    await run.close();
  }
});

// Forever and Forever Beta may hold the same pack: a run refused on one is that game's. The other
// game shows no notice of it, and its own automatic run is not held back by it.
test("a refused run belongs to its game, whatever pack another game holds", async () => {
  const refused = { $refuse: { code: "write_failed", message: "Veskarn UI couldn't change the AddOns folder." } };
  const ready = installView({ game: "forever", state: "update_ready", pack: { id: "p", addons: [addon("a", "Alpha", { status: "update_available", installedVersion: "0.9" })] } });
  const run = await open(ready, { install_resume: { $seq: [refused, { $hold: true }] }, install_all: refused, game_select: selectGame("forever"), game_list: selectGame("forever") });
  await run.tick(1000);
  assert.ok((await notices(run)).includes("Veskarn UI couldn't change the AddOns folder."));
  const resumes = (await run.calls("install_resume")).length;
  assert.equal(resumes, 1);
  await switchTo(run, "forever-beta", inGame("forever-beta", ready));
  await run.tick(5000);
  assert.ok(!(await notices(run)).includes("Veskarn UI couldn't change the AddOns folder."), (await notices(run)).join(" | "));
  assert.equal((await run.calls("install_resume")).length, resumes + 1, "Forever Beta's own automatic run");
  await run.close();
});

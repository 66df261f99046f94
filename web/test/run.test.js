// The README's run command from the top: scripts/run.sh --smoke sets everything up, builds the
// local program and the catalog in build-local/, makes the demo game folder under a fresh data
// folder, starts the catalog and the window under Xvfb, and stops after the page's first draw.
// It builds build-local/ when it is missing, so it runs when asked (VESKARN_RUN_SMOKE=1, as
// scripts/test.sh does) or once the local program is built.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { WEB } from "./harness.js";
import { startX, finished, fakeBrowser, waitFor, screenshot, clickInWindow } from "./xwindow.js";
import { table, session, installView } from "./fixtures.js";

const ROOT = path.resolve(WEB, "..");
const built = fs.existsSync(path.join(ROOT, "build-local", "app", "shell", "veskarn-ui"));
const hasXvfb = spawnSync("sh", ["-c", "command -v Xvfb && command -v import"]).status === 0;
const skip = !hasXvfb ? "Xvfb or import is missing"
  : process.env.VESKARN_RUN_SMOKE === "1" || built ? false : "build-local/ is not built (VESKARN_RUN_SMOKE=1 builds it)";

test("the run command brings the window up on the demo catalog and the demo game", { skip, timeout: 60 * 60 * 1000 }, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-run-"));
  const { x, display } = await startX();
  const runtime = path.join(home, "run");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const shots = path.join(ROOT, "build-local", "screenshots");
  fs.mkdirSync(shots, { recursive: true });
  const shot = path.join(shots, "run-smoke.png");
  fs.rmSync(shot, { force: true });
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_RUNTIME_DIR: runtime,
    WEBKIT_DISABLE_DMABUF_RENDERER: "1", LIBGL_ALWAYS_SOFTWARE: "1", NO_AT_BRIDGE: "1", GDK_BACKEND: "x11" };
  const run = spawn("bash", [path.join(ROOT, "scripts", "run.sh"), "--smoke", "--screenshot", shot], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  run.stdout.on("data", (d) => (output += d));
  run.stderr.on("data", (d) => (output += d));
  try {
    const end = await finished(run);
    assert.deepEqual(end, { code: 0, signal: null }, output.slice(-4000));
    assert.match(output, /The window came up and drew its page\./);
    // What the terminal says: where things are and how to stop.
    const data = path.join(home, "data", "example.veskarn.ui");
    const games = path.join(data, "demo-game", "World of Warcraft");
    assert.ok(output.includes(`data folder        ${data}`), output);
    assert.ok(output.includes(`demo game folder   ${games}`), output);
    assert.match(output, /demo site {10}http:\/\/127\.0\.0\.1:\d+ .*ana.*mira/);
    assert.match(output, /demo catalog {7}http:\/\/127\.0\.0\.1:\d+/);
    assert.match(output, /Ctrl-C/);
    // The demo game: WoW-shaped installs the program recognises, with a few accounts each.
    for (const [install, product] of [["_retail_", "wow"], ["_classic_era_", "wowf"]]) {
      assert.equal(fs.readFileSync(path.join(games, install, ".flavor.info"), "utf8"), `Product Flavor!STRING:0\n${product}\n`);
      assert.ok(fs.statSync(path.join(games, install, "Interface", "AddOns")).isDirectory());
      const accounts = fs.readdirSync(path.join(games, install, "WTF", "Account"));
      assert.ok(accounts.length >= 2, accounts.join());
      for (const a of accounts) assert.ok(fs.readdirSync(path.join(games, install, "WTF", "Account", a, "SavedVariables")).length > 0);
    }
    // Characters (a folder per character under its realm) and key bindings, for the settings copy.
    const ana = path.join(games, "_retail_", "WTF", "Account", "ANA");
    assert.deepEqual(["Argent Dawn", "Silvermoon"].map((realm) => fs.readdirSync(path.join(ana, realm)).sort()), [["Anabelle"], ["Anareth", "Anwen"]]);
    assert.ok(fs.statSync(path.join(ana, "bindings-cache.wtf")).isFile());
    assert.ok(fs.statSync(shot).size > 10000, "the screenshot of the first draw");
    // The catalog stopped with the application: its ports are free again.
    const site = output.match(/demo site {10}(http:\/\/127\.0\.0\.1:\d+)/)[1];
    await assert.rejects(fetch(site, { signal: AbortSignal.timeout(3000) }));
  } finally {
    if (run.exitCode === null) run.kill("SIGTERM");
    x.kill("SIGTERM");
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// One start of the run command (no smoke): its terminal output, and its end.
function startRun(env, args = []) {
  const child = spawn("bash", [path.join(ROOT, "scripts", "run.sh"), ...args], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  const run = { child, output: "", ended: finished(child) };
  child.stdout.on("data", (d) => (run.output += d));
  child.stderr.on("data", (d) => (run.output += d));
  run.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const r = await Promise.race([run.ended, new Promise((res) => setTimeout(() => res(null), 15000))]);
    if (!r) process.kill(-child.pid, "SIGKILL");
  };
  return run;
}

test("a new user's first run: sign in through the browser, the demo game found, everything installed, remembered", { skip, timeout: 30 * 60 * 1000 }, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-first-run-"));
  const { x, display } = await startX();
  const runtime = path.join(home, "run");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const shots = path.join(ROOT, "build-local", "screenshots");
  fs.mkdirSync(shots, { recursive: true });
  const browser = fakeBrowser(home);
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_RUNTIME_DIR: runtime, BROWSER: browser.program, WEBKIT_DISABLE_DMABUF_RENDERER: "1", LIBGL_ALWAYS_SOFTWARE: "1", NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11", VESKARN_UI_TRACE_IPC: "1" };
  const data = path.join(home, "data", "example.veskarn.ui");
  const run = startRun(env, ["--approve", "ana"]);
  try {
    // 1. The first start: signed out.
    assert.ok(await waitFor(() => /\] drawn$/m.test(run.output) && /ipc session_state ok/.test(run.output), 10 * 60 * 1000), run.output.slice(-4000));
    await new Promise((r) => setTimeout(r, 1500));
    screenshot(display, path.join(shots, "first-run-1-signed-out.png"));

    // 2. Sign in: the window hands the authorization page to the browser; the test plays the
    // browser, the demo site approves ana and sends it back to the program's loopback listener.
    await clickInWindow(display, "#body button:has-text('Sign in with Veskarn')", table({ session_state: session("signed_out") }));
    const link = await waitFor(() => browser.links()[0]);
    assert.ok(link, `the browser was given the authorization page\n${run.output.slice(-3000)}`);
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\//);
    const answer = await fetch(link, { redirect: "follow" });
    assert.ok(answer.ok, `the browser's last page: ${answer.status}`);
    screenshot(display, path.join(shots, "first-run-2-browser-answered.png"));
    // Signed in: the page asks for the install view of the selected game.
    assert.ok(await waitFor(() => /ipc install_state /.test(run.output)), run.output.slice(-4000));
    await new Promise((r) => setTimeout(r, 3000));
    screenshot(display, path.join(shots, "first-run-3-signed-in.png"));
    const settings = JSON.parse(fs.readFileSync(path.join(data, "settings.json"), "utf8"));
    // Both demo installs found, and seen played (their WTF folders).
    assert.deepEqual(settings.playedGames, ["forever", "retail"], JSON.stringify(settings));
    // ana is a supporter: her sign-in is kept in the private sign-in file.
    assert.ok(fs.statSync(path.join(data, "sign-in")).isFile(), "the sign-in is stored");


    // 3. Install everything: every add-on on disk, with the record of what was installed.
    await clickInWindow(display, "#body .ph button", table({ session_state: session("supporter"), install_state: installView({ state: "ready_install" }) }));
    assert.ok(await waitFor(() => /ipc install_all (ok|refused)/.test(run.output)), run.output.slice(-4000));
    assert.match(run.output, /ipc install_all ok/);
    await new Promise((r) => setTimeout(r, 4000));
    screenshot(display, path.join(shots, "first-run-4-installed.png"));
    const addons = path.join(data, "demo-game", "World of Warcraft", "_classic_era_", "Interface", "AddOns");
    const installed = fs.readdirSync(addons);
    assert.ok(installed.length >= 3, installed.join());
    const records = spawnSync("find", [data, "-name", "installed.json"]).stdout.toString().trim().split("\n").filter(Boolean);
    assert.ok(records.length >= 1, `installed.json is written: ${installed.join()}`);
    fs.writeFileSync(path.join(shots, "first-run-trace.txt"), run.output);

    // 4. Quit and start again (the demo catalog too): the sign-in and what was installed are
    // remembered, so the page goes straight to the install view.
    await run.stop();
    const again = startRun(env);
    try {
      assert.ok(await waitFor(() => /\] drawn$/m.test(again.output) && /ipc install_state ok/.test(again.output), 5 * 60 * 1000), again.output.slice(-4000));
      await new Promise((r) => setTimeout(r, 4000));
      screenshot(display, path.join(shots, "first-run-5-started-again.png"));
      assert.deepEqual(fs.readdirSync(addons), installed);
      assert.deepEqual(spawnSync("find", [data, "-name", "installed.json"]).stdout.toString().trim().split("\n").filter(Boolean), records);
      fs.writeFileSync(path.join(shots, "first-run-trace-again.txt"), again.output);
    } finally {
      await again.stop();
    }
  } finally {
    await run.stop();
    x.kill("SIGTERM");
    fs.rmSync(home, { recursive: true, force: true });
  }
});

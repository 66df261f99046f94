// A Linux player's first hour in the real window of the local program (build-local/, as the
// README's run command builds it) under Xvfb, with the demo catalog: no game found, then a folder
// of the user's own that holds only Retail; and signing in on a machine whose browser won't start.
// Screenshots go to build-local/screenshots. Runs once build-local/ is built (scripts/run.sh).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { WEB } from "./harness.js";
import { table, session, installView } from "./fixtures.js";
import { startX, finished, fakeBrowser, waitFor, clickInWindow } from "./xwindow.js";

const ROOT = path.resolve(WEB, "..");
const LOCAL = path.join(ROOT, "build-local");
const PROGRAM = path.join(LOCAL, "app", "shell", "veskarn-ui");
const CATALOG = path.join(LOCAL, "tools", "catalog", "veskarn-catalog");
const hasTools = spawnSync("sh", ["-c", "command -v Xvfb && command -v import && command -v xdotool"]).status === 0;
const skip = !hasTools ? "Xvfb, import or xdotool is missing"
  : fs.existsSync(PROGRAM) && fs.existsSync(CATALOG) ? false : "build-local/ is not built (scripts/run.sh builds it)";
const SHOTS = path.join(LOCAL, "screenshots");

// The ports the local build was made for.
function builtPort(name) {
  const cache = fs.readFileSync(path.join(LOCAL, "CMakeCache.txt"), "utf8");
  return cache.match(new RegExp(`^${name}:STRING=(\\d+)$`, "m"))[1];
}

function started(program, args, env) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, output: "", ended: finished(child) };
  child.stdout.on("data", (d) => (run.output += d));
  child.stderr.on("data", (d) => (run.output += d));
  run.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    if (!(await Promise.race([run.ended, new Promise((r) => setTimeout(() => r(null), 10000))]))) child.kill("SIGKILL");
  };
  return run;
}

// A fresh user: HOME, data, configuration and runtime folders of the test's own, no game anywhere.
function fresh(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const runtime = path.join(home, "run");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_RUNTIME_DIR: runtime, WEBKIT_DISABLE_DMABUF_RENDERER: "1", LIBGL_ALWAYS_SOFTWARE: "1", NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11", VESKARN_UI_TRACE_IPC: "1" };
  for (const name of ["VESKARN_GAME_ROOTS", "WINEPREFIX", "BROWSER"]) delete env[name];
  return { home, env, data: path.join(home, "data", "example.veskarn.ui") };
}

// The page has drawn its first screen and started (it says so once that screen is up).
const pageStarted = (run) => /ipc window_started ok/.test(run.output);
// Whether the program's trace has a line matching `line` after the text `after`.
const traceAfter = (run, after, line) => {
  const at = run.output.indexOf(after);
  return at >= 0 && line.test(run.output.slice(at + after.length));
};

// The screen once the program has painted what it was drawing: captured until two captures in a
// row are the same (and, when `unlike` is given, no longer that earlier screen), then saved; the
// capture is returned. A window that goes away leaves its pixels on the screen until the one
// under it paints again.
async function settledScreenshot(display, file, unlike = null) {
  const env = { ...process.env, DISPLAY: display };
  const capture = () => {
    const r = spawnSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { env, maxBuffer: 64 * 1024 * 1024 });
    assert.equal(r.status, 0, String(r.stderr));
    return r.stdout;
  };
  let last = capture();
  const settled = await waitFor(() => {
    const next = capture();
    const same = next.equals(last) && !(unlike && next.equals(unlike));
    last = next;
    return same;
  });
  assert.ok(settled, `the screen did not settle on a new picture (${file})`);
  const size = spawnSync("xdpyinfo", [], { env }).stdout.toString().match(/dimensions:\s+(\d+x\d+) pixels/)[1];
  const r = spawnSync("convert", ["-size", size, "-depth", "8", "rgb:-", file], { input: last });
  assert.equal(r.status, 0, String(r.stderr));
  return last;
}

// The demo catalog approving ana, then the program, drawn and signed out, and its Sign in clicked;
// both go into run as they start, for the caller to stop.
async function signInStarted(env, display, run) {
  const catalog = started(CATALOG, ["serve", "--data", path.join(LOCAL, "tools", "catalog", "demo-data"), "--keys", path.join(ROOT, ".demo-catalog"),
    "--site-port", builtPort("VESKARN_LOCAL_SITE_PORT"), "--catalog-port", builtPort("VESKARN_LOCAL_CATALOG_PORT"), "--approve", "ana"], env);
  run.catalog = catalog;
  assert.ok(await waitFor(() => /^catalog /m.test(catalog.output)), catalog.output);
  run.app = started(PROGRAM, [], env);
  assert.ok(await waitFor(() => pageStarted(run.app)), run.app.output.slice(-4000));
  await clickInWindow(display, "#body button:has-text('Sign in with Veskarn')", table({ session_state: session("signed_out") }));
  return run.app;
}

test("no game found: the one installation in the folder the user chooses becomes the selected game", { skip, timeout: 10 * 60 * 1000 }, async () => {
  const { home, env, data } = fresh("veskarn-folder-");
  const { x, display } = await startX();
  env.DISPLAY = display;
  fs.mkdirSync(SHOTS, { recursive: true });
  const browser = fakeBrowser(home);
  env.BROWSER = browser.program;
  const run = { catalog: null, app: null };
  try {
    const app = await signInStarted(env, display, run);
    const link = await waitFor(() => browser.links()[0]);
    assert.ok(link, app.output.slice(-3000));
    assert.ok((await fetch(link, { redirect: "follow" })).ok);
    // The page reads the other installations once, as soon as its first install view is on the
    // screen: here, that no game was found.
    assert.ok(await waitFor(() => /ipc install_others ok/.test(app.output)), app.output.slice(-4000));
    await settledScreenshot(display, path.join(SHOTS, "first-hour-1-no-game.png"));

    // A folder of the user's own holding only Retail, chosen in the folder dialog.
    const mine = path.join(home, "elsewhere", "World of Warcraft");
    fs.mkdirSync(path.join(mine, "_retail_", "Interface", "AddOns"), { recursive: true });
    fs.writeFileSync(path.join(mine, "_retail_", ".flavor.info"), "Product Flavor!STRING:0\nwow\n");
    await clickInWindow(display, "#body button:has-text('Choose folder…')",
      table({ session_state: session("supporter"), install_state: installView({ state: "not_found", pack: null }) }));
    const xenv = { ...process.env, DISPLAY: display };
    const dialog = await waitFor(() => spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Pick your World of Warcraft folder"], { env: xenv })
      .stdout.toString().trim().split("\n")[0]);
    assert.ok(dialog, "the folder dialog is on the screen");
    // On the screen, the modal dialog holds the program's keyboard: the keys reach it in order,
    // each handled before the next. The location field, emptied, takes the path typed as a user
    // types it; Return answers the dialog with that folder.
    const keys = (...args) => assert.equal(spawnSync("xdotool", args, { env: xenv }).status, 0, args.join(" "));
    keys("key", "--window", dialog, "ctrl+l");
    keys("key", "ctrl+a", "BackSpace");
    keys("type", "--delay", "120", `${mine}/`);
    const typed = await settledScreenshot(display, path.join(SHOTS, "first-hour-2-folder-dialog.png"));
    keys("key", "Return");
    assert.ok(await waitFor(() => /ipc game_choose_folder (ok|refused)/.test(app.output)), app.output.slice(-4000));
    assert.match(app.output, /ipc game_choose_folder ok/);
    // The page shows the game of the folder: its install view read after the choice.
    assert.ok(await waitFor(() => traceAfter(app, "ipc game_choose_folder ok", /ipc install_state ok/)), app.output.slice(-4000));
    await settledScreenshot(display, path.join(SHOTS, "first-hour-3-folder-chosen.png"), typed);
    const settings = JSON.parse(fs.readFileSync(path.join(data, "settings.json"), "utf8"));
    assert.equal(settings.game, "retail", JSON.stringify(settings));
  } finally {
    if (run.app) await run.app.stop();
    if (run.catalog) await run.catalog.stop();
    x.kill("SIGTERM");
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// The desktop's handler for web links either cannot be started (its program is missing) or starts
// and gives up at once (as Chromium does when run as root); xdg-open fails too. Either way the
// window shows the sign-in address, the terminal has it, and signing in through it works.
const NO_BROWSER = [
  ["cannot start", "missing-browser", "first-hour-4-sign-in-address.png"],
  ["starts and exits 1", "failing-browser", "first-hour-5-browser-exits.png"],
];

test("a browser that won't open: the sign-in address is shown in the window, printed in the terminal, and signs in", { skip, timeout: 10 * 60 * 1000 }, async () => {
  for (const [what, handler, shot] of NO_BROWSER) {
    const { home, env } = fresh("veskarn-no-browser-");
    const { x, display } = await startX();
    env.DISPLAY = display;
    fs.mkdirSync(SHOTS, { recursive: true });
    const bin = path.join(home, "bin");
    fs.mkdirSync(bin);
    const broken = path.join(bin, "failing-browser");
    fs.writeFileSync(broken, "#!/bin/sh\necho 'no browser here' >&2\nexit 1\n", { mode: 0o755 });
    fs.copyFileSync(broken, path.join(bin, "xdg-open"));
    const apps = path.join(home, "data", "applications");
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(path.join(apps, "test-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${path.join(bin, handler)} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
    fs.mkdirSync(path.join(home, "config"), { recursive: true });
    fs.writeFileSync(path.join(home, "config", "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n" +
      "[Removed Associations]\nx-scheme-handler/http=chromium.desktop\nx-scheme-handler/https=chromium.desktop\n");
    env.PATH = `${bin}:${env.PATH}`;
    const run = { catalog: null, app: null };
    try {
      const app = await signInStarted(env, display, run);
      const printed = await waitFor(() => app.output.match(/no browser opened this page; open it in one yourself:\n {2}(\S+)/));
      assert.ok(printed, `${what}\n${app.output.slice(-3000)}`);
      assert.match(printed[1], /^http:\/\/127\.0\.0\.1:\d+\/oauth\/authorize\?/);
      assert.ok(await waitFor(() => traceAfter(app, printed[0], /ipc session_state ok/)));
      await settledScreenshot(display, path.join(SHOTS, shot));
      // The user opens the address in a browser of their own: signed in.
      assert.ok((await fetch(printed[1], { redirect: "follow" })).ok, what);
      assert.ok(await waitFor(() => /ipc install_state ok/.test(app.output)), `${what}\n${app.output.slice(-4000)}`);
    } finally {
      if (run.app) await run.app.stop();
      if (run.catalog) await run.catalog.stop();
      x.kill("SIGTERM");
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
});

// The built page in the real window: veskarn-ui (WebKitGTK) under Xvfb, with a fresh data folder,
// so it starts signed out. Runs when the program is built with this page embedded.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { WEB, OUTPUT } from "./harness.js";
import { startX, waitFor } from "./xwindow.js";

const program = [process.env.VESKARN_UI, path.join(WEB, "..", "build", "app", "shell", "veskarn-ui")].find((p) => p && fs.existsSync(p));
const hasXvfb = spawnSync("sh", ["-c", "command -v Xvfb && command -v import"]).status === 0;
const skip = !program ? "veskarn-ui is not built" : !hasXvfb ? "Xvfb or import is missing" : false;

test("the sign-in screen and the frame in the real window", { skip, timeout: 15 * 60 * 1000 }, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-window-"));
  const { x, display } = await startX();
  const runtime = path.join(home, "run");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_RUNTIME_DIR: runtime,
    WEBKIT_DISABLE_DMABUF_RENDERER: "1", LIBGL_ALWAYS_SOFTWARE: "1", NO_AT_BRIDGE: "1", GDK_BACKEND: "x11", VESKARN_UI_TRACE_IPC: "1" };
  const app = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let trace = "";
  app.stdout.on("data", (d) => (trace += d));
  app.stderr.on("data", (d) => (trace += d));
  try {
    assert.ok(await waitFor(() => trace.includes("window_started")), trace);
    // the first screen after start: signed out
    assert.ok(await waitFor(() => /session_state/.test(trace)), trace);
    // The page's first paint is traced once it is on the screen.
    assert.ok(await waitFor(() => /\] drawn$/m.test(trace)), trace);
    fs.mkdirSync(OUTPUT, { recursive: true });
    const shot = path.join(OUTPUT, "window-sign-in.png");
    const r = spawnSync("import", ["-window", "root", shot], { env: { ...process.env, DISPLAY: display } });
    assert.equal(r.status, 0, String(r.stderr));
    assert.ok(fs.statSync(shot).size > 10000);
    assert.doesNotMatch(trace, /rejected/, trace);
  } finally {
    app.kill("SIGTERM");
    await waitFor(() => app.exitCode !== null || app.signalCode !== null, 10000);
    if (app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
    x.kill("SIGTERM");
    fs.rmSync(home, { recursive: true, force: true });
  }
});

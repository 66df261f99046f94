// The real window under Xvfb, for the tests that drive the local program: the X server, a fake
// default browser, waiting, screenshots and clicks placed from the page's own layout.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { PageRun, launch, serve, PATIENCE } from "./harness.js";

export function startX() {
  return new Promise((resolve, reject) => {
    // -noreset: by default the server resets whenever its last client leaves, and drops a client
    // still setting up its connection then.
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let text = "";
    x.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve({ x, display: `:${text.trim()}` });
    });
    x.on("error", reject);
    setTimeout(() => reject(new Error(`Xvfb did not start within ${PATIENCE / 1000} s`)), PATIENCE).unref();
  });
}

export function finished(child) {
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
}

// The desktop's default browser for this test: a program that notes the links it is given.
export function fakeBrowser(home) {
  const bin = path.join(home, "bin");
  const opened = path.join(home, "opened.txt");
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, "browser");
  fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const apps = path.join(home, "data", "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, "test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  fs.mkdirSync(path.join(home, "config"), { recursive: true });
  fs.writeFileSync(path.join(home, "config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n");
  return { program, links: () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []) };
}

// Polls the check until it gives something; false once `ms` have gone by (PATIENCE when not given).
export async function waitFor(check, ms = PATIENCE) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

export function screenshot(display, file) {
  const r = spawnSync("import", ["-window", "root", file], { env: { ...process.env, DISPLAY: display } });
  assert.equal(r.status, 0, String(r.stderr));
}

// Clicks the middle of a page element in the real window: its place is the same page's layout in
// Chromium at the window's size, answered by the fake bridge in the state the window shows.
export async function clickInWindow(display, selector, state) {
  const env = { ...process.env, DISPLAY: display };
  const id = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Veskarn UI$"], { env }).stdout.toString().trim().split("\n")[0];
  assert.ok(id, "the window is on the screen");
  const geometry = Object.fromEntries(spawnSync("xdotool", ["getwindowgeometry", "--shell", id], { env }).stdout.toString()
    .trim().split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
  const browser = await launch();
  const server = await serve();
  try {
    const page = await PageRun.open(browser, server, { table: state, width: geometry.WIDTH, height: geometry.HEIGHT, clock: false });
    const box = await page.page.locator(selector).first().boundingBox();
    assert.ok(box, `${selector} in the page`);
    const x = Math.round(geometry.X + box.x + box.width / 2);
    const y = Math.round(geometry.Y + box.y + box.height / 2);
    assert.equal(spawnSync("xdotool", ["mousemove", String(x), String(y), "click", "1"], { env }).status, 0);
  } finally {
    await browser.close();
    await server.close();
  }
}

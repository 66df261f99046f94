// The page against the real command layer (veskarn-invoke), when it is built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { serve, launch, PageRun } from "./harness.js";
import { Invoke, invokePath } from "./invoke.js";

const binary = invokePath();
const skip = binary ? false : "veskarn-invoke is not built (set VESKARN_INVOKE or build it into build/)";

let server, browser, data, invoke;
before(async () => {
  if (skip) return;
  server = await serve();
  browser = await launch();
  data = fs.mkdtempSync(path.join(os.tmpdir(), "veskarn-page-"));
  invoke = new Invoke(binary, ["--data", data, "--version", "1.8.0"]);
});
after(async () => {
  await invoke?.close();
  await browser?.close();
  await server?.close();
  if (data) fs.rmSync(data, { recursive: true, force: true });
});

test("start-up and the sign-in screens from the real command layer", { skip }, async () => {
  const run = await PageRun.open(browser, server, { bridge: (cmd, args) => invoke.call(cmd, args), clock: false });
  await run.page.waitForSelector("#body .ph .h");
  assert.equal(await run.text("#body .ph .h"), "Sign in to get Veskarn UI");
  assert.equal(await run.text("#foot"), "Veskarn UI installs and updates the AddOn, recommended AddOns and configuration for you.");
  await run.page.waitForFunction(() => window.__startup.some((m) => m[0] === "session_state signed_out"));
  assert.ok(invoke.calls.includes("window_started"));
  assert.deepEqual(invoke.calls.filter((c) => c.startsWith("install_")), [], "no install calls while signed out");
  await run.shot("real-sign-in");

  await run.page.click("#body button:has-text('Sign in with Veskarn')");
  await run.page.waitForSelector("#body .ph .h:text-is('Finish signing in in your browser…')");
  assert.ok(invoke.events.some((e) => e.event === "open"), "the back end opened the authorization page");
  await run.shot("real-sign-in-waiting");
  await run.page.click("#body button:has-text('Cancel')");
  await run.page.waitForSelector("#body .ph .h:text-is('Sign in to get Veskarn UI')");
  assert.deepEqual(run.errors, []);
  await run.close();
});

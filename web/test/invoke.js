// The adapter between the page's bridge and the real command layer: `veskarn-invoke` (the command
// harness) answers JSON lines; each page call becomes one line and its answer the reply envelope.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { WEB } from "./harness.js";

export function invokePath() {
  const candidates = [process.env.VESKARN_INVOKE, path.join(WEB, "..", "build", "tools", "invoke", "veskarn-invoke")];
  return candidates.find((p) => p && fs.existsSync(p)) || null;
}

export function catalogPath() {
  const p = path.join(WEB, "..", "build", "tools", "catalog", "veskarn-catalog");
  const data = path.join(WEB, "..", "build", "tools", "catalog", "demo-data");
  return fs.existsSync(p) && fs.existsSync(data) ? { program: p, data } : null;
}

// veskarn-catalog on loopback ports (free ones unless `ports` names them), with signing keys made
// for this run in `dir` (kept when they are there already, so a catalog started again is the one
// the program trusts, and its sign-ins still hold). stop() answers once the process has ended.
export async function startCatalog(found, dir, approve, ports = { site: 0, catalog: 0 }) {
  const keys = path.join(dir, "keys");
  if (!fs.existsSync(path.join(keys, "trusted-keys.json"))) {
    const made = spawnSync(found.program, ["make-keys", keys]);
    if (made.status !== 0) throw new Error(`make-keys: ${made.stderr}`);
  }
  const child = spawn(found.program, ["serve", "--data", found.data, "--keys", keys,
    "--site-port", String(ports.site), "--catalog-port", String(ports.catalog), "--approve", approve],
  { stdio: ["ignore", "pipe", "pipe"] });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const addresses = {};
  await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const [kind, address] = line.split(" ");
      if (kind === "site" || kind === "catalog") addresses[kind] = address;
      if (addresses.site && addresses.catalog) resolve();
    });
    ended.then(() => reject(new Error("veskarn-catalog ended")));
  });
  const port = (address) => Number(new URL(address).port);
  return {
    ...addresses,
    keys: path.join(keys, "trusted-keys.json"),
    ports: { site: port(addresses.site), catalog: port(addresses.catalog) },
    stop: () => {
      child.kill("SIGTERM");
      return ended;
    },
  };
}

export class Invoke {
  constructor(binary, args) {
    this.child = spawn(binary, args, { stdio: ["pipe", "pipe", "pipe"] });
    this.seq = 0;
    this.waiting = new Map();
    this.events = [];
    this.calls = [];
    this.stderr = "";
    this.child.stderr.on("data", (d) => {
      this.stderr += d;
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const msg = JSON.parse(line);
      if (msg.event) {
        this.events.push(msg);
        return;
      }
      const w = this.waiting.get(msg.seq);
      if (!w) return;
      this.waiting.delete(msg.seq);
      if ("ok" in msg) w.resolve({ ok: true, value: msg.ok });
      else if (msg.refusal) w.resolve({ ok: false, refusal: msg.refusal });
      else w.reject(msg.error || (msg.not_handled ? "command not found" : "no answer"));
    });
  }

  call(cmd, args = {}) {
    this.calls.push(cmd);
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(seq, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
    });
  }

  close() {
    return new Promise((resolve) => {
      this.child.once("exit", resolve);
      this.child.stdin.end();
      setTimeout(() => this.child.kill("SIGKILL"), 5000).unref();
    });
  }
}

// Signs in from the page's sign-in screen, playing the browser: the local site approves the account
// and sends the answer to the app's loopback listener. Ends once the signed-in frame shows.
export async function signInThroughSite(run, harness) {
  await run.page.waitForSelector("#body .ph .h:text-is('Sign in to get Veskarn UI')");
  await run.page.click("#body button:has-text('Sign in with Veskarn')");
  await run.page.waitForSelector("#body .ph .h:text-is('Finish signing in in your browser…')");
  const opened = harness.events.find((e) => e.event === "open");
  if (!opened) throw new Error("the authorization page was not opened");
  const answer = await fetch(opened.link, { redirect: "follow" });
  if (!answer.ok) throw new Error(`the browser's last page: ${answer.status}`);
  await run.page.waitForSelector("#nav:not([hidden]) .who .nm");
}

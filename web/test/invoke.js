// The adapter between the page's bridge and the real command layer: `veskarn-invoke` (the command
// harness) answers JSON lines; each page call becomes one line and its answer the reply envelope.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { WEB } from "./harness.js";

export function invokePath() {
  const candidates = [process.env.VESKARN_INVOKE, path.join(WEB, "..", "build", "tools", "invoke", "veskarn-invoke")];
  return candidates.find((p) => p && fs.existsSync(p)) || null;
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

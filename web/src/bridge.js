// The page's one way to the back end.
//
// Contract with the desktop shell (and with the test harness, which plays the shell):
// - When the shell has put a function `__veskarnIpc` on the page's global object (its isolation
//   frame path), a call is `__veskarnIpc(command, args)`.
// - Otherwise a call is `window.webkit.messageHandlers.veskarn.postMessage({cmd, args})`
//   (WebKitGTK's script message handler with reply).
// Either returns a promise of the reply envelope, as an object or as its JSON text:
//   {"ok": true, "value": <the command's JSON answer>}   resolves the call with value
//   {"ok": false, "refusal": {"code", "message"}}        rejects the call with the refusal
// A rejected promise (WebKit's error reply is a plain string) rejects the call with that value,
// which refusalOf reads as "internal".
export const HANDLER = "veskarn";

function post(cmd, args) {
  const shell = globalThis.__veskarnIpc;
  if (typeof shell === "function") return shell(cmd, args);
  const handler = globalThis.webkit?.messageHandlers?.[HANDLER];
  if (!handler) return Promise.reject("no bridge to the back end");
  return handler.postMessage({ cmd, args });
}

export function open(reply) {
  let envelope = reply;
  if (typeof envelope === "string") {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw "unreadable reply";
    }
  }
  if (envelope && typeof envelope === "object") {
    if (envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
    if (envelope.ok === false) throw envelope.refusal;
  }
  throw "unreadable reply";
}

export async function invoke(cmd, args = {}) {
  return open(await post(cmd, args));
}

// The page's way to the back end, injected before any page script: __veskarnIpc(name, args)
// returns a promise of the reply envelope's JSON text ({"ok":true,"value":…} or
// {"ok":false,"refusal":{…}}), rejected with the shell's plain text when the shell turns the call
// away. Every call passes through the isolation frame, which encrypts its arguments first. The
// shell answers a call by calling __veskarnSettle(number, kind, text) with the number the message
// began with: kind "answer" with the envelope, "rejection" with the shell's plain text.
(function () {
  'use strict';
  const frameAddress = '__VESKARN_FRAME_ADDRESS__';
  const pending = new Map();
  const waiting = [];
  let frame = null;
  let ready = false;
  // Numbers of one load of the page are not those of another, whose answers may still come.
  let next = 1 + Math.floor(Math.random() * 2 ** 40);
  function place() {
    if (frame) return;
    frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('aria-hidden', 'true');
    frame.style.display = 'none';
    frame.src = frameAddress;
    (document.body || document.documentElement).appendChild(frame);
  }
  function post(message) {
    frame.contentWindow.postMessage(message, '*');
  }
  window.addEventListener('message', (event) => {
    if (!frame || event.source !== frame.contentWindow) return;
    const m = event.data;
    if (!m || typeof m !== 'object') return;
    if (m.type === 'veskarn-frame-ready') {
      ready = true;
      waiting.splice(0).forEach(post);
      return;
    }
    if (m.type !== 'veskarn-sealed') return;
    const call = pending.get(m.callback);
    if (!call || call.sent) return;
    if (m.failed) {
      pending.delete(m.callback);
      call.reject(m.failed);
      return;
    }
    call.sent = true;
    // One JSON text, led by the call's number: the shell bounds a message by its length, and
    // reads the number to answer with, before reading any more of it.
    window.webkit.messageHandlers.veskarn.postMessage(JSON.stringify({
      callback: m.callback, cmd: m.cmd, error: m.error, options: m.options, payload: m.payload,
    }));
  });
  function settle(number, kind, text) {
    const id = Number(number);
    const call = pending.get(id);
    if (!call || !call.sent) return;
    pending.delete(id);
    if (kind === 'answer') call.resolve(text);
    else call.reject(text);
  }
  function ipc(cmd, args, options) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      const message = { cmd, callback: id, error: id, payload: args === undefined ? {} : args, options };
      if (ready) post(message);
      else waiting.push(message);
    });
  }
  Object.defineProperty(window, '__veskarnIpc', { value: ipc, enumerable: false });
  Object.defineProperty(window, '__veskarnSettle', { value: settle, enumerable: false });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', place, { once: true });
  else place();
})();

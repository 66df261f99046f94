// The page's way to the back end, injected before any page script: __veskarnIpc(name, args)
// returns a promise of the reply envelope's JSON text ({"ok":true,"value":…} or
// {"ok":false,"refusal":{…}}), rejected with the shell's plain text when the shell turns the call
// away. Every call passes through the isolation frame, which encrypts its arguments first.
(function () {
  'use strict';
  const frameAddress = '__VESKARN_FRAME_ADDRESS__';
  const pending = new Map();
  const waiting = [];
  let frame = null;
  let ready = false;
  let next = 1;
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
    if (!call) return;
    pending.delete(m.callback);
    if (m.failed) {
      call.reject(m.failed);
      return;
    }
    // One JSON text: the shell bounds a message by its length before reading any of it.
    window.webkit.messageHandlers.veskarn
      .postMessage(JSON.stringify({ cmd: m.cmd, callback: m.callback, error: m.error, options: m.options, payload: m.payload }))
      .then((text) => call.resolve(text),
        (error) => call.reject(error && error.message !== undefined ? error.message : String(error)));
  });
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
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', place, { once: true });
  else place();
})();

(function () {
  'use strict';
  const mainOrigin = '__VESKARN_MAIN_ORIGIN__';
  const rawKey = '__VESKARN_FRAME_KEY__';
  let key = null;
  function cipherKey() {
    if (!key) {
      const bytes = Uint8Array.from(atob(rawKey), (c) => c.charCodeAt(0));
      key = crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt']);
    }
    return key;
  }
  function base64(buffer) {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  async function seal(args) {
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const plain = new TextEncoder().encode(JSON.stringify(args === undefined ? {} : args));
    const data = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, await cipherKey(), plain);
    return { nonce: base64(nonce), data: base64(data), contentType: 'application/json' };
  }
  window.addEventListener('message', async (event) => {
    if (event.origin !== mainOrigin || event.source !== window.parent) return;
    const message = event.data;
    if (!message || typeof message !== 'object' || !('callback' in message) || !('error' in message)) return;
    const hook = window.__VESKARN_ISOLATION_HOOK__;
    const passed = typeof hook === 'function' ? await hook(message) : message;
    if (!passed || typeof passed !== 'object') return;
    let payload;
    try {
      payload = await seal(passed.payload);
    } catch (e) {
      window.parent.postMessage({ type: 'veskarn-sealed', callback: passed.callback, failed: String(e) }, mainOrigin);
      return;
    }
    window.parent.postMessage({
      type: 'veskarn-sealed', cmd: passed.cmd, callback: passed.callback, error: passed.error,
      options: passed.options, payload,
    }, mainOrigin);
  });
  (function waitForHook() {
    if (typeof window.__VESKARN_ISOLATION_HOOK__ === 'function' || window.__VESKARN_ISOLATION_HOOK__ === null) {
      window.parent.postMessage({ type: 'veskarn-frame-ready' }, mainOrigin);
    } else {
      setTimeout(waitForHook, 50);
    }
  })();
})();

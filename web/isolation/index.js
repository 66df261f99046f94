// Every message from the user interface passes through this sandboxed frame before the core sees it.
// Commands are checked by the core and by the window's capability; the frame passes them on.
window.__VESKARN_ISOLATION_HOOK__ = (payload) => payload;

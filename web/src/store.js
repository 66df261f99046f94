// The page's one store: every fact a screen is drawn from lives in `S`, and any change to it, at
// any depth, announces itself. Listeners hear once per burst of changes (after the code making
// them has run), so no screen asks for a redraw: the frame compares what it last drew with the
// store and draws again when they differ.
//
// Only plain objects and arrays are watched; what a screen keeps of the document itself (scroll
// places, pictures, the notice boxes and their timers) stays with that screen.
const changeListeners = new Set();
const actionListeners = new Set();
const watched = new WeakMap();
let due = false;

const plain = (v) => v !== null && typeof v === "object" && (Array.isArray(v) || Object.getPrototypeOf(v) === Object.prototype);

function announce() {
  if (due) return;
  due = true;
  queueMicrotask(() => {
    due = false;
    for (const fn of changeListeners) fn();
  });
}

const handler = {
  get(target, key, receiver) {
    const v = Reflect.get(target, key, receiver);
    return plain(v) ? watch(v) : v;
  },
  set(target, key, value) {
    const before = target[key];
    target[key] = unwatch(value);
    if (before !== target[key] || (Array.isArray(target) && key === "length")) announce();
    return true;
  },
  deleteProperty(target, key) {
    if (key in target) announce();
    delete target[key];
    return true;
  },
};

const originals = new WeakMap();
function watch(obj) {
  let p = watched.get(obj);
  if (!p) {
    p = new Proxy(obj, handler);
    watched.set(obj, p);
    originals.set(p, obj);
  }
  return p;
}

// The plain value behind a watched one (what goes to the back end or into local storage).
export function unwatch(v) {
  return (v !== null && typeof v === "object" && originals.get(v)) || v;
}

const state = {
  session: null,          // last session_state answer
  games: null,            // last game_list / game_select answer
  appUpdate: null,        // last app_update_state answer
  tab: "install",
  version: "",
  noticeKey: null,
  dismissedNoticeKey: null,
  pendingGame: null,
  pageError: null,
  checkMessage: null,
  accountMenu: false,
  gameMenu: false,
  shownGame: null,        // {id, name}
  offerWanted: true,
  settingsError: null,
  systemWords: null,      // from app_info: the texts that name the system (systemWords())
  // one part per screen or service, filled in by its module
  install: {},
  queue: {},
  list: {},
  installations: {},
  settings: {},
  updaters: {},
  release: {},
  creator: {},
  signin: {},
  notices: {},
};

export const S = watch(state);

// A part of the store for one module: its initial fields, kept when already there.
export function part(name, fields) {
  const p = S[name];
  for (const [k, v] of Object.entries(fields)) if (!(k in p)) p[k] = v;
  return p;
}

// What the frame draws from, as one text: equal texts draw the same screens.
export const snapshot = () => JSON.stringify(state);

export function onChange(fn) {
  changeListeners.add(fn);
}

// A user's action (a button's, a dialog's, the install queue's) finished: whoever keeps the page
// current reads everything again.
export function onActionDone(fn) {
  actionListeners.add(fn);
}
export async function actionDone() {
  for (const fn of actionListeners) await fn();
}

// Messages from the last action give way when the next one starts.
export function clearMessages() {
  S.pageError = null;
  S.checkMessage = null;
  S.settingsError = null;
}

export function closeMenus() {
  S.accountMenu = false;
  S.gameMenu = false;
}

export const signedInAs = (session) => !!session && (session.state === "supporter" || session.state === "admin");
export const signedIn = () => signedInAs(S.session);
export const isAdmin = () => !!S.session && S.session.state === "admin";
export const CHECKING = "Checking for updates…";

// The page's texts that name the system the program runs on, in that system's words: app_info
// carries them from the back end's one table of such texts. Until it has answered, the product's
// own wording.
const PRODUCT_WORDS = {
  deniedLead: "Windows didn't let Veskarn UI change ",
  deniedAdvice: " If Windows Security says it blocked a change, allow Veskarn UI there; otherwise close programs that may have the folder open, then Try again.",
  deniedReason: "Windows didn't allow the change",
};
export const systemWords = () => S.systemWords || PRODUCT_WORDS;
export function takeSystemWords(given) {
  if (!given || typeof given !== "object") return;
  const next = { ...PRODUCT_WORDS };
  for (const k of Object.keys(next)) if (typeof given[k] === "string") next[k] = given[k];
  S.systemWords = next;
}

// Guarded local storage: a failure or unreadable JSON counts as nothing stored.
export const saved = {
  get(key) {
    try {
      const t = localStorage.getItem(key);
      return t === null ? null : JSON.parse(t);
    } catch {
      return null;
    }
  },
  raw(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
    } catch {}
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {}
  },
  removePrefix(prefix) {
    try {
      for (let i = localStorage.length - 1; i >= 0; i--) {
        const k = localStorage.key(i);
        if (k && k.startsWith(prefix)) localStorage.removeItem(k);
      }
    } catch {}
  },
};

export const diag = { startup: [], switches: [] };
globalThis.__startup = diag.startup;
globalThis.__switches = diag.switches;
export function startupMark(label) {
  if (diag.startup.length < 30) diag.startup.push([label, Math.round(performance.now())]);
}

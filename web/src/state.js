// The page state the Parts share. One page, one instance.
export const S = {
  session: null,          // last session_state answer
  games: null,            // last game_list / game_select answer
  appUpdate: null,        // last app_update_state answer
  tab: "install",
  version: "",
  noticeKey: null,
  dismissedNoticeKey: null,
  lastInstallPoll: 0,
  lastForcedInstallPoll: 0,
  rescanDue: true,
  lastDrawn: "",
  pendingGame: null,
  pageError: null,
  checkMessage: null,
  forcedRunning: false,
  othersRead: false,
  // frame
  accountMenu: false,
  gameMenu: false,
  switching: false,
  shownGame: null,        // {id, name}
  offerWanted: true,
  settingsError: null,
};

export const signedIn = () => !!S.session && (S.session.state === "supporter" || S.session.state === "admin");
export const isAdmin = () => !!S.session && S.session.state === "admin";
export const CHECKING = "Checking for updates…";

// Guarded local storage: a failure or unreadable JSON counts as nothing stored.
export const store = {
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

// The page's copy of the install view: the one on screen, the views read for each game (kept in
// local storage for the next start's first frame), and the counts the screens show.
import { invoke, refusalOf } from "./blocks.js";
import { S, part, saved } from "./store.js";

const CACHE_PREFIX = "veskarn-ui.list.";
const CACHE_KEY = "veskarn-ui.list.2.";
const SLOW_MS = 700;

const SHOWN_KEY = "veskarn-ui.shown";

// current: the view on screen; stale: it is the cached one, not yet read again; slow: a forced
// read is taking long; readyVersion: the application version ready to install; checking: a
// check for updates runs.
const I = part("install", { current: null, stale: false, fetchError: null, slow: false, iconKey: null, iconMap: {}, readyVersion: null, checking: false });
// Views read this session, per game (a cache: the screens draw the current one).
const memory = new Map();
// The forced reads on their way, each marked once it has taken long: the tab says it is checking
// for as long as one of them is out, whatever plain reads answer meanwhile.
const forcedReads = new Set();
const markSlow = () => {
  I.slow = [...forcedReads].some((r) => r.slow);
};
// The tab moved to another game or folder: what a read still out answers is dropped, and the tab
// no longer waits on it.
function forgetForcedReads() {
  forcedReads.clear();
  I.slow = false;
}

export const iconMap = () => I.iconMap;
export const showsFetchError = () => I.fetchError !== null && (!I.current || I.current.state === "no_pack");
export const currentInstallView = () => I.current;
export const isStale = () => I.stale;
// A view a command answered after it changed the game (a run, a row's choice): it is the one the
// next start's first frame shows, even when no read follows it (the program quits as the run ends).
export const setCurrentView = (view) => {
  if (!view || typeof view !== "object") return;
  I.current = view;
  if (typeof view.game === "string") cache(view, true);
};

// `ended`: the view a command answered once its change was done.
function cache(view, ended = false) {
  memory.set(view.game, view);
  // The program quits as the running work ends, maybe before the last answer reaches the page: a
  // view read meanwhile, of the run at work or of the screen before it, would show the next start
  // what the run has changed since. From then on only what a change ended on is kept for it; with
  // none, the next start reads the folder afresh.
  if (quitPending && !ended) return;
  saved.set(CACHE_KEY + view.game, JSON.stringify(view));
}

let quitPending = false;
// The user asked to quit once the running work ends.
export function quitWhenDonePending() {
  quitPending = true;
  if (I.current && typeof I.current.game === "string") saved.remove(CACHE_KEY + I.current.game);
}

export function cachedInstallView(id) {
  if (memory.has(id)) return atRest(memory.get(id));
  const v = saved.get(CACHE_KEY + id);
  return v && typeof v === "object" && v.game === id ? atRest(v) : null;
}

// A view kept from an earlier read, as it stands when no run works on it. One read while a run
// worked keeps that run's row at work and its progress, and a program ended mid-run (killed, or
// the computer switched off) leaves it so for the next start: its first frame would show work
// that nobody does. The row at work reads as it did before the run took it, and the state as
// the screen words it over such a row; the next read tells what the folder holds.
function atRest(view) {
  const addons = view.pack && Array.isArray(view.pack.addons) ? view.pack.addons : [];
  const working = addons.some((a) => a && atWork(a.status));
  if (!working && view.progress == null) return view;
  const rested = { ...view, state: shownState(view), progress: null };
  if (working) rested.pack = { ...view.pack, addons: addons.map((a) => (a && atWork(a.status) ? { ...a, status: settledStatus(a.status) } : a)) };
  return rested;
}

export function showCachedView(id) {
  I.current = cachedInstallView(id);
  I.stale = true;
  S.queue.done = false;
  S.list.folderMessage = null;
  S.list.unopened = null;
  forgetForcedReads();
  S.list.resort = true;
  return !!I.current;
}

export function clearInstallCache() {
  I.current = null;
  I.stale = false;
  memory.clear();
  saved.removePrefix(CACHE_PREFIX);
}

// The game on screen, remembered for the next start's first frame.
export function rememberShownGame(id, name) {
  const before = S.shownGame;
  if (!before || before.id !== id) {
    saved.set(SHOWN_KEY, { id, name });
    if (before) showCachedView(id);
  }
  S.shownGame = { id, name };
}

export function storedShownGame() {
  const shown = saved.get(SHOWN_KEY);
  if (!shown || typeof shown !== "object" || !shown.id) return null;
  return { id: String(shown.id), name: typeof shown.name === "string" ? shown.name : String(shown.id) };
}

// Reads of the view sent before the shown game's folder last changed: their answers describe the
// old folder and are dropped.
let epoch = 0;

// The shown game's folder changed (a folder taken for it): what the page kept of the old folder
// (its view, in memory and stored, and the notices about it) no longer holds. With the view read
// after the change (`fresh`) that one is shown; without, the tab says it is checking the game
// until the next read answers.
export function folderChanged(fresh = null) {
  epoch++;
  const id = S.shownGame ? S.shownGame.id : null;
  if (id !== null) {
    memory.delete(id);
    saved.remove(CACHE_KEY + id);
  }
  I.current = null;
  I.stale = false;
  I.fetchError = null;
  forgetForcedReads();
  S.queue.done = false;
  if (!queueBusy()) S.queue.failure = null;
  S.list.folderMessage = null;
  S.list.resort = true;
  if (fresh && typeof fresh === "object" && (id === null || fresh.game === id)) {
    I.current = fresh;
    cache(fresh);
  }
}

// A view read after a folder choice, when the shown game's folder stayed as it was: it is newer
// than any read still on its way.
export function takeFolderView(view) {
  if (!view || typeof view !== "object") return;
  epoch++;
  if (S.shownGame && view.game !== S.shownGame.id) return;
  I.current = view;
  I.stale = false;
  cache(view);
}

// The call that reads the install view: forced, it refreshes it from the catalog.
export const sendInstallRead = (force, rescan) => (force ? invoke("install_refresh") : invoke("install_state", { rescan }));

// sent: the call of sendInstallRead when it went out already (at start, ahead of its turn).
export async function loadInstallView(force = false, rescan = false, sent = null) {
  // A forced read also counts when the tab had no view as it went out: a plain read may bring one
  // while it is still on its way.
  const read = force ? { slow: false } : null;
  let timer = null;
  if (read) {
    forcedReads.add(read);
    timer = setTimeout(() => {
      read.slow = true;
      markSlow();
    }, SLOW_MS);
  }
  const at = epoch;
  let answer;
  try {
    answer = await (sent || sendInstallRead(force, rescan));
  } catch (err) {
    const r = refusalOf(err);
    if (at === epoch) I.fetchError = r.code === "signed_out" || r.code === "sign_in_ended" ? null : r.message;
    throw err;
  } finally {
    clearTimeout(timer);
    if (read && forcedReads.delete(read)) markSlow();
  }
  if (!answer || typeof answer !== "object" || at !== epoch) return I.current;
  if (S.shownGame && answer.game !== S.shownGame.id) return I.current || answer;
  I.current = answer;
  I.stale = false;
  I.fetchError = null;
  cache(answer);
  // A game started or stopped since the last "Done.": its words no longer fit.
  if (answer.gameOpen !== undefined && answer.gameOpen !== S.queue.gameOpen) S.queue.done = false;
  if ((force || rescan) && !queueBusy()) S.list.resort = true;
  loadIcons();
  return I.current;
}

const queueBusy = () => !!S.queue.running || S.queue.waiting.length > 0;

function loadIcons() {
  const view = I.current;
  if (!view || !view.pack) return;
  const key = [view.pack.id, ...(view.pack.addons || []).map((a) => a.key)].join(" ");
  if (key === I.iconKey) return;
  I.iconKey = key;
  invoke("install_icons").then((map) => {
    if (key !== I.iconKey || !map || typeof map !== "object") return;
    I.iconMap = map;
  }, () => {});
}

export async function checkAgain() {
  S.queue.done = false;
  try {
    await loadInstallView(true, false);
  } catch {}
}

// ---- counts and texts

export const selectedAddons = (pack) => (pack && pack.addons ? pack.addons : []).filter((a) => a.selected);

// The row a run is working on carries "installing" or "updating" in place of its status. Until the
// run has done it, it is still to install or to update: counted, summed up and described as such.
const AT_WORK = { installing: "missing", updating: "update_available" };
const atWork = (status) => typeof status === "string" && Object.hasOwn(AT_WORK, status);
export const settledStatus = (status) => (atWork(status) ? AT_WORK[status] : status);

// The state the Install tab shows. The back end words the state over the rows as they are now, so
// with the last row to do at work it already reads past it ("up_to_date", "install_failed"); the
// row at work keeps the state it had, as the rules order it (a first install stays one).
const BEFORE_ROWS = ["not_found", "update_needed", "no_pack", "not_ours", "ready_install", "update_available", "update_ready"];
export function shownState(view) {
  if (!view || BEFORE_ROWS.includes(view.state)) return view ? view.state : null;
  if (!selectedAddons(view.pack).some((a) => atWork(a.status))) return view.state;
  return view.automatic ? "update_ready" : "update_available";
}

// A row its last install left undone, and a view that tells of such rows: the screen says "The
// update didn't finish" then.
// A row whose uninstall failed is undone too: the add-on is still there, against the user's word.
const UNDONE = ["couldnt_download", "couldnt_verify", "couldnt_write", "couldnt_uninstall"];
export const undone = (status) => UNDONE.includes(status);
export function showsFailure(view) {
  if (!view || typeof view !== "object") return false;
  if (view.state === "install_failed" || view.state === "not_ours") return true;
  return selectedAddons(view.pack).some((a) => undone(a.status));
}

export function updateCounts(pack, view = I.current) {
  const sel = selectedAddons(pack);
  const count = (st) => sel.filter((a) => settledStatus(a.status) === st).length;
  const own = view ? view.veskarn : null;
  const updates = (own === "update_available" ? 1 : 0) + count("update_available");
  const added = (own === "missing" ? 1 : 0) + count("missing");
  const removed = count("will_remove");
  const setup = view && view.newSetup && own !== "update_available" && own !== "missing" ? 1 : 0;
  return { updates, added, removed, setup, all: updates + added + removed + setup };
}

export function pendingCount(id) {
  const view = S.shownGame && S.shownGame.id === id ? I.current : cachedInstallView(id);
  if (!view || !view.pack || view.workFolder || ["not_found", "update_needed", "no_pack", "not_ours"].includes(view.state)) return 0;
  const behind = (view.pack.addons || []).filter((a) => a.updatedBy && a.status === "outside_behind").length;
  return updateCounts(view.pack, view).all + behind;
}


// Names in bold (or any parts) joined by ", " with " and " before the last, as a list of parts.
export function joinParts(items) {
  const out = [];
  items.forEach((item, i) => {
    if (i > 0) out.push(i === items.length - 1 ? " and " : ", ");
    out.push(item);
  });
  return out;
}

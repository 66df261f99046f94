// The page's spine and controller: start, the first frame from the cache, the one-second refresh
// pass, and the draw whenever the store changes. It is the only module that knows every other;
// the screens get what they need from it passed down as `app`.
import "./style.css";
import { invoke, el, put, lineIcon } from "./blocks.js";
import { S, signedIn, signedInAs, isAdmin, diag, startupMark, CHECKING, closeMenus, clearMessages, onChange, onActionDone, snapshot, takeSystemWords } from "./store.js";
import { draw, answerWindowAsk, wireWindowControls, openSettings } from "./frame.js";
import { noteRefusal } from "./signin.js";
import { installTab, stateTitle } from "./install.js";
import { prepareSorting } from "./list.js";
import { loadInstallView, sendInstallRead, currentInstallView, showCachedView, clearInstallCache, showsFetchError, rememberShownGame, storedShownGame, shownState } from "./installview.js";
import { resumeIfReady, hideDoneNotice, queueBusy } from "./queue.js";
import { loadUpdaters, offerUpdaterChoice, updaters } from "./updaters.js";
import { loadCreator } from "./creator.js";
import { readAppRelease } from "./release.js";
import { offerGame } from "./games.js";
import { ageText } from "./settings.js";

const TICK = 1000;
const INSTALL_GAP = 4000;
const FOCUS_FORCE_AGE = 60000;
const APP_RELEASE_POLL = 900000;

if (navigator.userAgent.includes("Macintosh")) document.documentElement.dataset.platform = "macos";

// The passes' own bookkeeping: when the install view was last read, whether a forced read runs,
// whether the folders must be scanned again, whether the other games were read ahead.
const pass = { lastInstallPoll: 0, lastForcedInstallPoll: 0, rescanDue: true, forcedRunning: false, othersRead: false, readError: null };

// What the controller hands down to the screens.
const app = {
  refresh: (force, forceInstall) => refresh(force, forceInstall),
  pollInstall: (force) => pollInstall(force),
  checkForUpdates: () => checkForUpdates(),
  rescanDue: () => {
    pass.rescanDue = true;
  },
};

// The screens are drawn again whenever what they are drawn from differs from the last draw: the
// store, and the clock's minute for relative times (the settings' "Checked 1 minute ago" turns
// exactly a minute after the check, not at the next clock minute).
let lastDrawn = "";
function drawKey() {
  const checked = S.appUpdate && S.appUpdate.checkedAt != null ? ageText(S.appUpdate.checkedAt) : null;
  return JSON.stringify([snapshot(), S.tab === "settings" ? [Math.floor(Date.now() / 60000), checked] : null]);
}
let draws = 0;
function redraw(force = false) {
  if (!force && drawKey() === lastDrawn) return;
  draw(app);
  draws++;
  lastDrawn = drawKey();
}
onChange(() => redraw());
onActionDone(() => refresh(true).catch(() => {}));

export function drawFirstFrame() {
  const shown = storedShownGame();
  if (!shown) return;
  S.shownGame = shown;
  if (!showCachedView(S.shownGame.id)) return;
  const area = document.getElementById("body");
  try {
    const screen = installTab(app);
    const content = el("div", null, screen.center ? "content center" : "content");
    put(content, screen.body);
    area.replaceChildren(content);
  } catch {
    clearInstallCache();
    area.replaceChildren();
    return;
  }
  startupMark("first frame");
}

function noticeKeyOf(view) {
  if (!view) return null;
  if (view.ready) return String(view.ready);
  if (view.protected) return `protected ${view.protected}`;
  return null;
}

function takeAppUpdate(answer) {
  S.appUpdate = answer;
  const key = noticeKeyOf(answer);
  if (key !== S.noticeKey) {
    S.noticeKey = key;
    S.install.readyVersion = answer && answer.ready ? answer.ready : null;
  }
}

export async function readAppUpdate() {
  takeAppUpdate(await invoke("app_update_state"));
}

// A call sent before the step that takes its answer: its refusal is that step's to report, and
// nobody else's when the step never comes.
function early(call) {
  call.catch(() => {});
  return call;
}

// The reads of a pass after window_asks. They change nothing on the back end.
const passReads = () => [invoke("app_update_state"), invoke("session_state"), invoke("game_list")].map(early);

// reads: the pass's reads when they went out already (the first pass's go out with app_info).
export async function refresh(force = false, forceInstall = false, reads = null) {
  // A forced pass draws at its end even when the store looks unchanged, unless it drew already on
  // the way (its answers landing): then the screen is current, and only a change since draws.
  const drawsBefore = draws;
  const finish = () => redraw(force && draws === drawsBefore);
  // window_asks and the reads need nothing of one another and go out together; their answers go
  // into the store together, so no screen is drawn from half of them.
  const asked = reads ? null : answerWindowAsk(app);
  const answers = Promise.all(reads || passReads());
  let ahead = null;
  if (reads) {
    // The first pass's reads went out with app_info. Its install view and who updates the add-ons
    // go out now, just before window_asks: that the pass asks for them follows from these answers
    // alone (it is forced, and window_asks never stops a pass). So they come back with
    // window_asks, not one round trip later, and the screen they make is laid out once.
    const [appUpdate, session] = (await answers.catch(() => null)) || [];
    if (signedInAs(session) && !(appUpdate && appUpdate.updating)) {
      ahead = { install: startInstallPoll(forceInstall, true), who: updaters.read ? null : early(invoke("addon_updates_state")) };
    }
  }
  const asking = asked || answerWindowAsk(app);
  // Work the first screen needs anyway, done while the first pass's last calls are out (the
  // page's script has run by then, and the page waits on the back end).
  if (reads) prepareSorting();
  const [, [appUpdate, session, games]] = await Promise.all([asking, answers]);
  startupMark("window_asks");
  startupMark("app_update_state");
  startupMark(`session_state ${session && session.state}`);
  startupMark("game_list");
  takeAppUpdate(appUpdate);
  S.session = session;
  S.games = games;
  // A run's "Done." is news for the session that ran it: after a sign-out it would come back
  // with the next sign-in as if something had just been done.
  if (!signedIn()) hideDoneNotice();
  if (S.appUpdate && S.appUpdate.updating) {
    finish();
    return;
  }
  if (!S.pendingGame && S.games && S.games.selected) rememberShownGame(S.games.selected.id, S.games.selected.name);
  // The install view and, the first time, who updates the add-ons: asked for together.
  const install = signedIn() && (force || Date.now() - pass.lastInstallPoll > INSTALL_GAP)
    ? pollInstall(forceInstall, ahead && ahead.install).then(() => {
      const v = currentInstallView();
      startupMark(`install ${v ? v.state : "none"}`);
    })
    : null;
  const who = signedIn() && (ahead ? ahead.who : !updaters.read) ? loadUpdaters(ahead && ahead.who) : null;
  if (signedIn() && S.offerWanted) offerGame(app);
  await install;
  if (who) {
    await who;
    offerUpdaterChoice(() => refresh(true));
  }
  finish();
  if (signedIn()) resumeIfReady();
}

// The first half of an install poll: its bookkeeping, and (send) its call, which then goes out
// ahead of the second half.
function startInstallPoll(force, send = false) {
  pass.lastInstallPoll = Date.now();
  if (force) pass.lastForcedInstallPoll = Date.now();
  const creator = S.tab === "creator" ? loadCreator() : null;
  const rescan = pass.rescanDue;
  pass.rescanDue = false;
  return { rescan, creator, sent: send ? early(sendInstallRead(force, rescan)) : null };
}

// started: the poll's first half when it ran already (startInstallPoll).
export async function pollInstall(force = false, started = null) {
  const { rescan, creator, sent } = started || startInstallPoll(force);
  try {
    await loadInstallView(force, rescan, sent);
    // A read that failed said so; one that answers since says it no longer holds.
    if (pass.readError !== null && S.pageError === pass.readError) S.pageError = null;
    pass.readError = null;
  } catch (err) {
    if (S.tab === "install" && !showsFetchError()) {
      noteRefusal(err);
      pass.readError = S.pageError;
    }
  }
  if (creator) await creator.catch(() => {});
  const v = currentInstallView();
  if (!force && v && v.refreshDue) forceInstallRefresh();
  else if (!pass.forcedRunning) readOthersOnce();
}

export function forceInstallRefresh() {
  if (pass.forcedRunning || queueBusy()) return;
  pass.forcedRunning = true;
  pollInstall(true).catch(() => {}).finally(() => {
    pass.forcedRunning = false;
    readOthersOnce();
  });
}

export function readOthersOnce() {
  if (pass.othersRead || !currentInstallView()) return;
  pass.othersRead = true;
  invoke("install_others").then(
    () => diag.startup.push(["others read", Math.round(performance.now())]),
    () => {
      pass.othersRead = false;
    },
  );
}

// What a check for updates found, for the setup and for the application apart: the application's
// own check can fail while the setup's succeeds. The setup is said to be up to date only when its
// view is; in any other state the check says what the Install tab says of it.
function checkWords(answer) {
  const app = (answer && answer.app) || {};
  const view = answer && answer.install && typeof answer.install === "object" ? answer.install : null;
  const state = view ? shownState(view) : null;
  const appWords = app.ready ? `Veskarn UI ${app.ready} is ready. Restart to update.`
    : app.last === "unreachable" ? "Couldn't check for a new Veskarn UI."
      : app.last === "not_trusted" ? "A new Veskarn UI was found but couldn't be verified." : null;
  const join = (...parts) => parts.filter(Boolean).join(" ") || null;
  if (state === "up_to_date") {
    if (app.ready) return appWords;
    return appWords ? `Your setup is up to date. ${appWords}` : "You're up to date.";
  }
  if (state === "update_available" || state === "update_ready") {
    if (app.ready) return appWords;
    // The Install tab shows the setup's updates itself.
    return join(S.tab === "install" ? null : "Updates available.", appWords);
  }
  if (!view) return appWords;
  const title = stateTitle(view);
  return join(/[.!?…]$/.test(title) ? title : `${title}.`, appWords);
}

export async function checkForUpdates() {
  closeMenus();
  S.checkMessage = CHECKING;
  hideDoneNotice();
  S.install.checking = true;
  try {
    const answer = await invoke("check_for_updates");
    await readAppUpdate();
    await pollInstall(false);
    await loadUpdaters();
    offerUpdaterChoice(() => refresh(true));
    S.checkMessage = checkWords(answer);
  } catch (err) {
    S.checkMessage = null;
    noteRefusal(err);
  }
  S.install.checking = false;
  await refresh(true).catch(() => {});
}

export function showStartFailure() {
  const area = document.getElementById("body");
  const content = el("div", null, "content center");
  const text = el("p", "Updating to the newest version may fix it.", "sub");
  const b = el("button", null, "pri");
  b.type = "button";
  b.append(lineIcon("refresh-cw"), el("span", "Update Veskarn UI"));
  b.addEventListener("click", async () => {
    b.disabled = true;
    text.textContent = "Updating Veskarn UI…";
    try {
      await invoke("app_update_restart");
    } catch {
      b.disabled = false;
      text.textContent = "No update could be installed. Download Veskarn UI again from veskarn.example and run it.";
    }
  });
  put(content, el("h1", "Veskarn UI couldn't open its window", "h"), text, b);
  area.replaceChildren(content);
}

export async function startPage() {
  let reads;
  try {
    wireWindowControls();
    drawFirstFrame();
    const asked = invoke("app_info");
    // The first pass's reads go out with app_info: they change nothing on the back end, and their
    // answers are taken only once app_info has come back (never, when it is refused).
    reads = passReads();
    const info = await asked;
    startupMark("app_info");
    S.version = info && typeof info.version === "string" ? info.version : "";
    takeSystemWords(info && info.systemWords);
    const env = document.getElementById("env");
    const label = info && info.environmentLabel;
    env.textContent = label ? String(label) : "";
    env.hidden = !label;
  } catch {
    showStartFailure();
    return;
  }
  for (const b of document.querySelectorAll("#tabs button")) {
    b.addEventListener("click", async () => {
      const tab = b.dataset.tab;
      if (tab === "settings") return openSettings(app);
      S.tab = tab;
      if (tab === "install") pass.rescanDue = true;
      S.pageError = null;
      await refresh(true).catch(() => {});
    });
  }
  document.addEventListener("click", () => {
    if (S.accountMenu || S.gameMenu) closeMenus();
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape") return;
    if (document.activeElement && document.activeElement.classList.contains("tip")) document.activeElement.blur();
    if (S.accountMenu || S.gameMenu) closeMenus();
  });
  window.addEventListener("focus", () => {
    pass.rescanDue = true;
    S.offerWanted = true;
    refresh(true, Date.now() - pass.lastForcedInstallPoll > FOCUS_FORCE_AGE).catch(() => {});
  });
  try {
    await refresh(true, false, reads);
  } catch {
    showStartFailure();
    return;
  }
  invoke("window_started").catch(() => {});
  setInterval(() => {
    refresh().catch(() => {});
  }, TICK);
  const appRelease = () => {
    if (isAdmin()) readAppRelease();
  };
  appRelease();
  setInterval(appRelease, APP_RELEASE_POLL);
}

startPage();

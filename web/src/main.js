// The page's spine: start, the first frame from the cache, the one-second refresh pass.
import "./style.css";
import { invoke, hooks, el, button, put, lineIcon } from "./blocks.js";
import { S, signedIn, isAdmin, store, diag, startupMark, CHECKING } from "./state.js";
import { draw, answerWindowAsk, wireWindowControls, openSettings, closeMenus } from "./frame.js";
import { noteRefusal } from "./signin.js";
import { loadInstallView, currentInstallView, showCachedView, clearInstallCache, installTab, installCells, isStale } from "./install.js";
import { resumeIfReady, hideDoneNotice, queueBusy } from "./queue.js";
import { loadUpdaters, offerUpdaterChoice, updaters } from "./updaters.js";
import { loadCreator, currentCreator } from "./creator.js";
import { readAppRelease } from "./release.js";
import { offerGame } from "./games.js";
import { settingsSection, ageText } from "./settings.js";

const TICK = 1000;
const INSTALL_GAP = 4000;
const FOCUS_FORCE_AGE = 60000;
const APP_RELEASE_POLL = 900000;
const SHOWN_KEY = "veskarn-ui.shown";

if (navigator.userAgent.includes("Macintosh")) document.documentElement.dataset.platform = "macos";

export function drawFirstFrame() {
  const shown = store.get(SHOWN_KEY);
  if (!shown || typeof shown !== "object" || !shown.id) return;
  S.shownGame = { id: String(shown.id), name: typeof shown.name === "string" ? shown.name : String(shown.id) };
  if (!showCachedView(S.shownGame.id)) return;
  const area = document.getElementById("body");
  try {
    const screen = installTab();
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

export function rememberShownGame(id, name) {
  const before = S.shownGame;
  if (!before || before.id !== id) {
    store.set(SHOWN_KEY, { id, name });
    if (before) showCachedView(id);
  }
  S.shownGame = { id, name };
}

function noticeKeyOf(view) {
  if (!view) return null;
  if (view.ready) return String(view.ready);
  if (view.protected) return `protected ${view.protected}`;
  return null;
}

export async function readAppUpdate() {
  S.appUpdate = await invoke("app_update_state");
  const key = noticeKeyOf(S.appUpdate);
  if (key !== S.noticeKey) {
    S.noticeKey = key;
    installCells.readyVersion = S.appUpdate && S.appUpdate.ready ? S.appUpdate.ready : null;
  }
}

function tabPart() {
  if (S.tab === "settings") {
    // The minute redraws relative times once a minute; the check's own age text makes "just now"
    // turn into "1 minute ago" exactly when it is a minute old, not at the next clock minute.
    const checked = S.appUpdate && S.appUpdate.checkedAt != null ? ageText(S.appUpdate.checkedAt) : null;
    return [settingsSection(), S.appUpdate, currentInstallView(), Math.floor(Date.now() / 60000), checked, updaters.view, S.settingsError];
  }
  if (S.tab === "creator") return currentCreator();
  return [currentInstallView(), isStale()];
}

export async function refresh(force = false, forceInstall = false) {
  await answerWindowAsk();
  startupMark("window_asks");
  await readAppUpdate();
  startupMark("app_update_state");
  S.session = await invoke("session_state");
  startupMark(`session_state ${S.session && S.session.state}`);
  S.games = await invoke("game_list");
  startupMark("game_list");
  if (S.appUpdate && S.appUpdate.updating) {
    const key = JSON.stringify(["updating", S.session && S.session.state]);
    if (force || key !== S.lastDrawn) {
      S.lastDrawn = key;
      draw();
    }
    return;
  }
  if (!S.pendingGame && S.games && S.games.selected) rememberShownGame(S.games.selected.id, S.games.selected.name);
  if (force) {
    const first = JSON.stringify([S.session, S.games, S.tab, S.noticeKey, "first"]);
    if (S.lastDrawn !== first) {
      S.lastDrawn = first;
      draw();
    }
  }
  if (signedIn() && (force || Date.now() - S.lastInstallPoll > INSTALL_GAP)) {
    await pollInstall(forceInstall);
    const v = currentInstallView();
    startupMark(`install ${v ? v.state : "none"}`);
  }
  if (signedIn() && S.offerWanted) offerGame();
  if (signedIn() && !updaters.read) {
    await loadUpdaters();
    offerUpdaterChoice(() => refresh(true));
  }
  const key = JSON.stringify([S.session, S.games, S.tab, S.noticeKey, tabPart()]);
  if (force || key !== S.lastDrawn) {
    S.lastDrawn = key;
    draw();
  }
  if (signedIn()) resumeIfReady();
}

export async function pollInstall(force = false) {
  S.lastInstallPoll = Date.now();
  if (force) S.lastForcedInstallPoll = Date.now();
  const creator = S.tab === "creator" ? loadCreator(draw) : null;
  const rescan = S.rescanDue;
  S.rescanDue = false;
  try {
    await loadInstallView(force, rescan);
  } catch (err) {
    if (S.tab === "install" && !installCells.showsFetchError()) noteRefusal(err);
  }
  if (creator) await creator.catch(() => {});
  const v = currentInstallView();
  if (!force && v && v.refreshDue) forceInstallRefresh();
  else if (!S.forcedRunning) readOthersOnce();
}

export function forceInstallRefresh() {
  if (S.forcedRunning || queueBusy()) return;
  S.forcedRunning = true;
  pollInstall(true).catch(() => {}).finally(() => {
    S.forcedRunning = false;
    draw();
    readOthersOnce();
  });
}

export function readOthersOnce() {
  if (S.othersRead || !currentInstallView()) return;
  S.othersRead = true;
  invoke("install_others").then(
    () => diag.startup.push(["others read", Math.round(performance.now())]),
    () => {
      S.othersRead = false;
    },
  );
}

export async function checkForUpdates() {
  closeMenus();
  S.checkMessage = CHECKING;
  hideDoneNotice();
  installCells.checking = true;
  draw();
  try {
    const answer = await invoke("check_for_updates");
    await readAppUpdate();
    await pollInstall(false);
    await loadUpdaters();
    offerUpdaterChoice(() => refresh(true));
    const ready = answer && answer.app && answer.app.ready;
    const state = answer && answer.install && answer.install.state;
    if (ready) S.checkMessage = `Veskarn UI ${ready} is ready. Restart to update.`;
    else if (state === "update_available" || state === "update_ready") S.checkMessage = S.tab === "install" ? null : "Updates available.";
    else S.checkMessage = "You're up to date.";
  } catch (err) {
    S.checkMessage = null;
    noteRefusal(err);
  }
  installCells.checking = false;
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
  try {
    wireWindowControls();
    drawFirstFrame();
    const info = await invoke("app_info");
    startupMark("app_info");
    S.version = info && typeof info.version === "string" ? info.version : "";
    const env = document.getElementById("env");
    const label = info && info.environmentLabel;
    env.textContent = label ? String(label) : "";
    env.hidden = !label;
  } catch {
    showStartFailure();
    return;
  }
  hooks.before = () => {
    S.pageError = null;
    S.checkMessage = null;
    S.settingsError = null;
  };
  hooks.after = () => refresh(true).catch(() => {});
  hooks.redraw = draw;
  installCells.checkAction = checkForUpdates;
  for (const b of document.querySelectorAll("#tabs button")) {
    b.addEventListener("click", async () => {
      const tab = b.dataset.tab;
      if (tab === "settings") return openSettings();
      S.tab = tab;
      if (tab === "install") S.rescanDue = true;
      S.pageError = null;
      await refresh(true).catch(() => {});
    });
  }
  document.addEventListener("click", () => {
    if (S.accountMenu || S.gameMenu) {
      closeMenus();
      draw();
    }
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape") return;
    if (document.activeElement && document.activeElement.classList.contains("tip")) document.activeElement.blur();
    if (S.accountMenu || S.gameMenu) {
      closeMenus();
      draw();
    }
  });
  window.addEventListener("focus", () => {
    S.rescanDue = true;
    S.offerWanted = true;
    refresh(true, Date.now() - S.lastForcedInstallPoll > FOCUS_FORCE_AGE).catch(() => {});
  });
  try {
    await refresh(true);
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

// Everything around the screens: header, window controls, navigation row, game switching,
// the close dialogs, the pinned update notice, the footer and the draw. The functions that act
// take `app`, the page's controller (main.js), and hand it down to the screens.
import { invoke, refusalOf, el, put, button, dialog, pageHead, infoBar, avatar, lineIcon, rebuildContent, spinner, checkbox } from "./blocks.js";
import { S, signedIn, diag, CHECKING, startupMark, closeMenus } from "./store.js";
import { signInScreen, signOut } from "./signin.js";
import { installTab } from "./install.js";
import { currentInstallView, pendingCount, rememberShownGame, quitWhenDonePending } from "./installview.js";
import { queueBusy } from "./queue.js";
import { settingsScreen, selectSection, settingsSection } from "./settings.js";
import { installationList, loadGames } from "./installations.js";
import { creatorScreen } from "./creator.js";
import { appReleaseDue } from "./release.js";

const $ = (id) => document.getElementById(id);

// ---- window controls

// A tooltip asked for while the window changes under the pointer keeps the words from before
// (Maximize over a maximised window, Close over the close question): the caption buttons have none
// until their act has answered.
async function withoutTips(act) {
  const buttons = [$("minimize"), $("maximize"), $("close")];
  const tips = buttons.map((b) => b.getAttribute("title"));
  for (const b of buttons) b.removeAttribute("title");
  try {
    return await act();
  } finally {
    buttons.forEach((b, i) => {
      if (tips[i] !== null) b.title = tips[i];
    });
  }
}

async function windowAct(act) {
  let maximised;
  try {
    const ask = () => invoke("window_control", { act });
    maximised = await (act === "minimize" || act === "toggle_maximize" ? withoutTips(ask) : ask());
  } catch {
    return;
  }
  const max = $("maximize");
  const label = maximised === true ? "Restore" : "Maximize";
  max.classList.toggle("restore", maximised === true);
  max.setAttribute("aria-label", label);
  max.title = label;
}

export function wireWindowControls() {
  $("minimize").addEventListener("click", () => windowAct("minimize"));
  $("maximize").addEventListener("click", () => windowAct("toggle_maximize"));
  $("close").addEventListener("click", () => closeWindow());
  for (const handle of [$("bar"), $("nav")]) {
    handle.addEventListener("mousedown", (ev) => {
      if (ev.button !== 0) return;
      if (ev.target.closest('button, a, input, select, textarea, [role="menu"]')) return;
      ev.preventDefault();
      windowAct(ev.detail === 2 ? "toggle_maximize" : "drag");
    });
  }
  window.addEventListener("resize", () => windowAct("state"));
  windowAct("state");
}

export async function closeWindow() {
  let answer = null;
  try {
    answer = await withoutTips(() => invoke("window_close"));
  } catch {}
  if (answer === "ask") askClose();
  else if (answer === "busy") askQuitWhenDone();
}

export async function answerWindowAsk(app) {
  let ask = null;
  try {
    ask = await invoke("window_asks");
  } catch {}
  if (ask === "close") askClose();
  else if (ask === "quit_busy") askQuitWhenDone();
  else if (ask === "check") app.checkForUpdates();
}

export function askClose() {
  const box = checkbox(null, true);
  const line = el("label", null, "keep");
  put(line, box, el("span", "Remember my choice"));
  let close;
  const choose = (choice) => async () => {
    close();
    try {
      const answer = await invoke("window_close_choose", { choice, remember: box.checked });
      if (answer === "busy") askQuitWhenDone();
    } catch (err) {
      S.pageError = refusalOf(err).message;
    }
  };
  const keep = button("Keep running", choose("keep"), "pri");
  // Without a tray host the back end minimises the window instead of hiding it.
  const tray = (S.session || {}).trayAvailable !== false;
  close = dialog("Close Veskarn UI?", [
    el("p", tray
      ? "Veskarn UI can keep running in the notification area, next to the clock, so updates still install. You can open or quit it from there. You can change this later in Settings."
      : "This desktop has no notification area, so Veskarn UI can keep running minimised, and updates still install. You can change this later in Settings."),
    line,
  ], [button("Quit", choose("quit"), "sec"), keep], keep);
}

export function askQuitWhenDone() {
  let close;
  const quit = button("Quit after this finishes", () => {
    close();
    quitWhenDonePending();
    invoke("quit_when_done").catch(() => {});
  }, "pri");
  close = dialog("An install is running", [
    el("p", "Veskarn UI can quit once it finishes, so no AddOn is left half installed."),
  ], [button("Cancel", () => close(), "sec"), quit], quit);
}

// ---- settings context

export async function setter(cmd, args) {
  closeMenus();
  try {
    await invoke(cmd, args);
  } catch (err) {
    S.pageError = refusalOf(err).message;
  }
}

export function settingsContext(app) {
  const s = S.session || {};
  const account = s.account || {};
  return {
    version: S.version,
    name: account.displayName || "",
    avatar: account.avatar || null,
    state: s.state,
    beta: s.beta === true,
    autoUpdate: s.autoUpdate === true,
    appAutoUpdate: s.appAutoUpdate === true,
    // No choice is shown until the user made one: till then the first close asks.
    onClose: s.onClose === "keep" || s.onClose === "quit" ? s.onClose : null,
    tray: s.trayAvailable !== false,
    update: S.appUpdate,
    checking: S.checkMessage === CHECKING,
    game: (S.games && S.games.selected && S.games.selected.name) || "",
    install: currentInstallView(),
    setBeta: async (on) => {
      await setter("beta_set", { on });
      await app.pollInstall(true);
    },
    setAutoUpdate: async (on) => {
      await setter("auto_update_set", { on });
      await app.pollInstall(true);
    },
    setAppAutoUpdate: async (on) => {
      await setter("app_auto_update_set", { on });
      await app.pollInstall(true);
    },
    setOnClose: (choice) => setter("on_close_set", { choice }),
    check: app.checkForUpdates,
    restart: () => setter("app_update_restart", {}),
    signOut,
    openLink: (target) => setter("open_link", { target }),
    selectGame: (id) => switchGame(app, id),
  };
}

// ---- navigation

// A game switch in progress reads the selection again until it is the one last asked for.
let switching = false;

export async function openSettings(app, section) {
  closeMenus();
  S.tab = "settings";
  await selectSection(section === undefined ? settingsSection() : section, S.session && S.session.state === "admin");
  await app.refresh(true).catch(() => {});
}

function menuToggle(b, which) {
  b.addEventListener("click", (ev) => {
    ev.stopPropagation();
    which();
  });
}

function drawAccount(app, shown) {
  const block = $("account");
  if (!shown) {
    S.accountMenu = false;
    block.replaceChildren();
    return;
  }
  const account = S.session.account || {};
  const who = el("button", null, "who");
  who.type = "button";
  put(who, avatar(account.displayName || account.login, account.avatar, "av"), el("span", account.displayName || account.login || "", "nm"));
  who.setAttribute("aria-haspopup", "menu");
  who.setAttribute("aria-expanded", String(S.accountMenu));
  menuToggle(who, () => {
    S.accountMenu = !S.accountMenu;
    S.gameMenu = false;
  });
  const kids = [who];
  if (S.accountMenu) {
    const menu = el("div", null, "menu amenu");
    menu.setAttribute("role", "menu");
    if (signedIn()) {
      const acc = button("Account", () => openSettings(app, "account"), "item", "user");
      acc.setAttribute("role", "menuitem");
      menu.append(acc);
    }
    const out = button("Sign out", () => signOut(), "item", "log-out");
    out.setAttribute("role", "menuitem");
    menu.append(out);
    kids.push(menu);
  }
  block.replaceChildren(...kids);
}

function gameName(id) {
  const list = installationList();
  const inst = list && list.find((g) => g.id === id);
  if (inst) return inst.name;
  const g = S.games && S.games.games && S.games.games.find((x) => x.id === id);
  return g ? g.name : id;
}

function drawGamePicker(app, enabled) {
  const holder = $("game");
  if (!S.games || !S.games.selected) {
    holder.replaceChildren();
    return;
  }
  const target = S.pendingGame || S.games.selected;
  const b = el("button", null, "game");
  b.type = "button";
  // No tooltip over the menu the button opened: it would hide the first game and take its click.
  if (!S.gameMenu) b.title = target.name;
  b.append(el("span", target.name, "gname"));
  const kids = [b];
  if (!enabled) {
    b.disabled = true;
    S.gameMenu = false;
  } else {
    const n = pendingCount(target.id);
    if (n) b.append(el("span", String(n), "pill"));
    b.append(el("span", " ▾", "caret"));
    if (queueBusy()) {
      b.disabled = true;
      b.title = "Switch games once the install finishes.";
    }
    b.setAttribute("aria-haspopup", "menu");
    b.setAttribute("aria-expanded", String(S.gameMenu));
    menuToggle(b, async () => {
      S.gameMenu = !S.gameMenu;
      S.accountMenu = false;
      if (S.gameMenu) await loadGames(false);
    });
    if (S.gameMenu) {
      const menu = el("div", null, "menu gmenu");
      menu.setAttribute("role", "menu");
      const list = installationList();
      let games = (list || S.games.games || []).map((g) => ({ id: g.id, name: g.name }));
      if (!games.some((g) => g.id === target.id)) games = [{ id: target.id, name: target.name }, ...games];
      for (const g of games) {
        const on = g.id === target.id;
        const item = button(null, () => switchGame(app, g.id), "item");
        item.append(el("span", g.name));
        const n = pendingCount(g.id);
        if (n) item.append(el("span", String(n), "pill"));
        if (on) item.append(document.createTextNode(" ✓"));
        item.dataset.game = g.id;
        item.setAttribute("role", "menuitemradio");
        item.setAttribute("aria-checked", String(on));
        menu.append(item);
      }
      menu.append(el("div", null, "sep"));
      const manage = button("Manage games…", () => openSettings(app, "games"), "item");
      manage.setAttribute("role", "menuitem");
      menu.append(manage);
      kids.push(menu);
    }
  }
  holder.replaceChildren(...kids);
}

function drawNav(app) {
  const updating = !!(S.appUpdate && S.appUpdate.updating);
  const state = S.session.state;
  const shown = !updating && !!S.session.account && !["signed_out", "signing_in", "sign_in_error"].includes(state);
  const nav = $("nav");
  nav.hidden = !shown;
  $("game").hidden = !shown;
  const tabsShown = !updating && signedIn();
  $("tabs").hidden = !tabsShown;
  if ((S.tab === "creator" && state !== "admin") || (S.tab === "settings" && !signedIn())) S.tab = "install";
  for (const b of document.querySelectorAll("#tabs button")) {
    b.hidden = b.dataset.tab === "creator" && state !== "admin";
    const on = b.dataset.tab === S.tab;
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", String(on));
  }
  drawAccount(app, shown);
  if (shown) drawGamePicker(app, signedIn());
}

export async function switchGame(app, id) {
  S.gameMenu = false;
  const target = S.pendingGame || (S.games && S.games.selected);
  if (target && target.id === id) return;
  const started = performance.now();
  S.pendingGame = { id, name: gameName(id) };
  rememberShownGame(S.pendingGame.id, S.pendingGame.name);
  if (switching) return;
  switching = true;
  try {
    while (S.pendingGame && (!S.games || !S.games.selected || S.pendingGame.id !== S.games.selected.id)) {
      const asked = S.pendingGame;
      S.games = await invoke("game_select", { flavor: asked.id });
      if ((!S.games.selected || S.games.selected.id !== asked.id) && S.pendingGame === asked) break;
    }
  } catch (err) {
    S.pageError = refusalOf(err).message;
  }
  switching = false;
  S.pendingGame = null;
  if (!S.games || !S.games.selected) return;
  rememberShownGame(S.games.selected.id, S.games.selected.name);
  app.rescanDue();
  await app.pollInstall(false);
  if (diag.switches.length < 30) {
    const v = currentInstallView();
    diag.switches.push([S.games.selected.id, Math.round(performance.now() - started), v && v.checkedAt != null ? Date.now() - v.checkedAt : null]);
  }
}

// ---- screens and notices

export function screenFor(app) {
  if (S.appUpdate && S.appUpdate.updating) {
    return { body: [pageHead("act", "spinner", "Updating Veskarn UI…", "This takes a moment.")], center: true };
  }
  if (!signedIn()) return signInScreen(S.session);
  if (S.tab === "settings") return settingsScreen(settingsContext(app));
  const screen = S.tab === "creator" ? creatorScreen(app) : installTab(app);
  if (S.session.notice) screen.body = [infoBar("warn", [S.session.notice.message]), ...screen.body];
  return screen;
}

export function readyNotice(version) {
  return infoBar("act", [`Veskarn UI ${version} is ready`], button("Restart to update", async () => {
    try {
      await invoke("app_update_restart");
    } catch (err) {
      S.pageError = refusalOf(err).message;
    }
  }, "sec sm", "refresh-cw"), "circle-arrow-down");
}

export function protectedNotice() {
  const mac = document.documentElement.dataset.platform === "macos";
  const bar = mac
    ? infoBar("warn", ["Veskarn UI can't update itself from where it is. Quit it, move it to your Applications folder, and open it from there."])
    : infoBar("warn", ["Veskarn UI is installed in a protected folder and can't update itself. Reinstall it: your AddOns and setup stay."],
      button("Download the installer", async () => {
        try {
          await invoke("open_link", { target: "installer" });
        } catch (err) {
          S.pageError = refusalOf(err).message;
        }
      }, "sec sm", "download"));
  bar.classList.add("stacked");
  return bar;
}

let firstDraw = true;
let firstList = true;
export function draw(app) {
  if (!S.session) return;
  drawNav(app);
  const screen = screenFor(app);
  const body = [...screen.body];
  if (S.pageError) body.push(infoBar("warn", [S.pageError]));
  if (S.session.state === "admin" && S.tab !== "settings") {
    const due = appReleaseDue();
    if (due) {
      body.push(infoBar("warn", [`Veskarn UI ${due} has been only on your PC for over 3 hours.`],
        button("Release to everyone…", () => openSettings(app, "updates"), "sec sm")));
    }
  }
  if (S.checkMessage) body.unshift(infoBar("info", [S.checkMessage], null, S.checkMessage === CHECKING ? "spinner" : undefined));
  screen.body = body;
  let pinned = null;
  if (S.noticeKey && S.noticeKey !== S.dismissedNoticeKey) {
    pinned = S.appUpdate && S.appUpdate.ready ? readyNotice(S.appUpdate.ready) : protectedNotice();
  }
  rebuildContent(screen, pinned, () => {
    S.dismissedNoticeKey = S.noticeKey;
  }, S.tab);
  if (firstList && document.querySelector("#body .alist")) {
    firstList = false;
    startupMark("list");
  }
  if (firstDraw) {
    firstDraw = false;
    startupMark("draw");
  }
  const foot = $("foot");
  const parts = screen.foot === undefined || screen.foot === null ? [] : [screen.foot].flat().filter((p) => p !== "" && p !== null);
  if (!parts.length) {
    foot.hidden = true;
    foot.replaceChildren();
    document.body.classList.remove("has-foot");
  } else {
    const line = el("span", null, "footline");
    put(line, parts);
    const icon = screen.footIcon === "spinner" ? spinner() : screen.footIcon ? lineIcon(screen.footIcon) : null;
    foot.replaceChildren(...[icon, line].filter(Boolean));
    foot.hidden = false;
    document.body.classList.add("has-foot");
  }
}

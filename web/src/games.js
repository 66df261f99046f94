// Finding and managing the game installations: the scan dialog, the folder choice, the Games
// section of Settings and the first-run offer of a sister game.
import { invoke, refusalOf, el, put, button, dialog, chip, lineIcon, pathLine } from "./blocks.js";
import { S, actionDone } from "./store.js";
import { loadInstallView, currentInstallView, rememberShownGame, folderChanged, takeFolderView } from "./installview.js";
import { installationList, setInstallationList, loadGames } from "./installations.js";
import { copySettingsDialog, copiedBadge } from "./copy.js";
import { showUnopenedFolder } from "./folderpath.js";

// What a scan that found nothing says: the user has just scanned, so the folder choice is left.
const NOT_FOUND = "We couldn't find World of Warcraft. Choose the folder.";

const G = S.installations;

const small = (text, cls = "p small") => el("p", text, cls);

function scanResult(block, view) {
  const games = (view && view.games) || [];
  if (!games.some((g) => g.folders && g.folders.length)) {
    block.replaceChildren(small(NOT_FOUND));
    return;
  }
  block.replaceChildren(...games.map((g) => {
    const box = el("div", null, "scan-game");
    box.append(el("b", g.name));
    if (!g.folders || !g.folders.length) box.append(small("Not found"));
    for (const f of g.folders || []) {
      const row = el("label", null, "scan-row");
      const radio = el("input");
      radio.type = "radio";
      radio.name = `scan-${g.id}`;
      radio.checked = !!f.used;
      radio.addEventListener("change", async () => {
        try {
          await invoke("game_use_folder", { flavor: g.id, folder: f.path });
          if (S.shownGame && S.shownGame.id === g.id) folderChanged();
        } catch (err) {
          radio.checked = false;
          box.append(small(refusalOf(err).message, "p small say"));
        }
      });
      put(row, radio, put(el("span", null, "nb"), el("span", f.label, "name"), el("small", f.path)));
      box.append(row);
    }
    return box;
  }));
}

export function gamesDialog(title, pending, afterAction) {
  const block = el("div", null, "scan");
  block.append(small("Looking for World of Warcraft…"));
  let close;
  let choose = false;
  const done = button("Done", () => close(), "pri");
  const pick = button("Choose folder…", () => {
    choose = true;
    close();
  }, "sec", "folder-open");
  close = dialog(title, [block], [pick, done], done, false, async () => {
    if (choose) chooseFolder(afterAction);
    try {
      await loadInstallView(false, false);
      if (afterAction) await afterAction();
    } catch {}
    await actionDone();
  });
  Promise.resolve(pending).then((view) => scanResult(block, view), () => block.replaceChildren(small(NOT_FOUND)));
}

export function scanForGames(afterAction) {
  gamesDialog("Scan for games", invoke("game_scan"), typeof afterAction === "function" ? afterAction : null);
}

// The folder the shown game uses, as the last reading of the installations has it: null for none,
// undefined when they were never read.
function shownFolder() {
  const list = installationList();
  if (!list) return undefined;
  const game = S.shownGame && list.find((g) => g.id === S.shownGame.id);
  return game ? game.path : null;
}

export async function pickFolder(afterAction) {
  G.error = null;
  try {
    const before = shownFolder();
    const notFound = (currentInstallView() || {}).state === "not_found";
    const answer = await invoke("game_choose_folder");
    if (answer && answer.kept) {
      // The folder taken may be another game's: only a new folder of the shown game leaves its
      // old view and notices behind.
      await loadGames(false);
      const after = shownFolder();
      if (before === undefined ? notFound && after !== null : after !== before) folderChanged(answer.kept);
      else takeFolderView(answer.kept);
    } else if (answer && answer.several) gamesDialog("Pick your game", answer.several, typeof afterAction === "function" ? afterAction : null);
  } catch (err) {
    const r = refusalOf(err);
    if (r.code !== "cancelled") G.error = r.message;
  }
}

export async function chooseFolder(afterAction) {
  await pickFolder(afterAction);
  if (afterAction) await afterAction();
  const view = currentInstallView();
  const error = G.error;
  if (error && !(view && view.state === "not_found")) {
    let close;
    const again = button("Choose folder…", () => {
      close();
      chooseFolder(afterAction);
    }, "pri", "folder-open");
    close = dialog(error, [small("Pick your World of Warcraft folder, or the game's folder inside it.")], [button("Close", () => close(), "sec"), again], again);
  }
  await actionDone();
}

// Not awaited by its button: the file browser's verdict may come seconds later, and its notice
// then, while the button is free again.
async function show(game, act) {
  try {
    await invoke("game_show", { flavor: game.id, act });
  } catch (err) {
    if (!showUnopenedFolder(err)) S.settingsError = refusalOf(err).message;
  }
}

function removeDialog(game) {
  let close;
  const cancel = button("Cancel", () => close(), "sec");
  close = dialog(`Remove ${game.name} from Veskarn UI?`, [
    el("p", "Veskarn UI forgets this installation. The game, its AddOns and its backups stay as they are. Scan for games or Add a folder… brings it back."),
  ], [cancel, button("Remove", async () => {
    close();
    try {
      setInstallationList(await invoke("game_remove", { flavor: game.id }));
    } catch (err) {
      S.settingsError = refusalOf(err).message;
    }
  }, "danger")], cancel, true);
}

function installationRow(game, ctx) {
  const row = el("div", null, game.inUse ? "inst use" : "inst");
  row.dataset.game = game.id;
  row.append(put(el("div", null, "gi"), lineIcon("gamepad-2")));
  const name = put(el("div", null, "gn"), el("b", game.name));
  if (game.inUse) name.append(chip("In use", "ok", "check"));
  else if (game.new) name.append(el("span", "New", "tag"));
  const text = put(el("div", null, "gt"), name, pathLine(game.path));
  if (game.copied) text.append(copiedBadge(game, game.copied));
  row.append(text);
  const acts = el("div", null, "ga");
  if (!game.inUse) {
    acts.append(button("Use this installation", async () => {
      await ctx.selectGame(game.id);
      await loadGames(false);
    }, "sec sm"));
  }
  acts.append(button("Open folder", () => void show(game, "folder"), "sec sm", "folder-open"));
  const key = `game:${game.id}`;
  const open = S.settings.menu === key;
  const more = button(null, () => {}, "ter sm more", "ellipsis");
  more.setAttribute("aria-label", `More for ${game.name}`);
  more.setAttribute("aria-haspopup", "menu");
  more.setAttribute("aria-expanded", String(open));
  more.addEventListener("click", (ev) => {
    ev.stopPropagation();
    S.settings.menu = open ? null : key;
  });
  acts.append(more);
  row.append(acts);
  if (open) {
    const menu = el("div", null, "menu smenu");
    menu.setAttribute("role", "menu");
    const item = (label, icon, action, danger) => {
      const b = button(label, () => {
        S.settings.menu = null;
        return action();
      }, danger ? "item danger" : "item", icon);
      b.setAttribute("role", "menuitem");
      menu.append(b);
    };
    item("Copy settings from…", "copy", () => copySettingsDialog(game));
    item("Change folder…", "folder-search", () => chooseFolder(() => loadGames(false)));
    if (game.backups) item("Open backups folder", "archive", () => void show(game, "backups"));
    menu.append(el("div", null, "sep"));
    item("Remove from Veskarn UI", "circle-minus", () => removeDialog(game), true);
    row.append(menu);
  }
  return row;
}

export function gamesSection(ctx) {
  const head = put(el("div", null, "shead"), el("h2", "Games", "h"),
    button("Scan for games", () => scanForGames(() => loadGames(false)), "sec sm", "folder-search"),
    button("Add a folder…", () => chooseFolder(() => loadGames(false)), "sec sm", "plus"));
  const c = el("div", null, "card insts");
  const row = (title, sub) => {
    const r = el("div", null, "inst");
    r.append(put(el("div", null, "gt"), el("b", title), sub ? el("small", sub) : null));
    return r;
  };
  const list = installationList();
  if (list === null) c.append(row("Looking for World of Warcraft…"));
  else if (!list.length) c.append(row("No World of Warcraft installation found", "Scan for games, or add the game's folder."));
  else for (const g of list) c.append(installationRow(g, ctx));
  return [head, c];
}

// `app` is the page's controller: the chosen game's view is read at once.
export async function offerGame(app) {
  S.offerWanted = false;
  if (G.offerOpen) return;
  let offer = null;
  try {
    offer = await invoke("game_offer");
  } catch {}
  if (!offer || G.offerOpen || document.querySelector(".modal")) return;
  G.offerOpen = true;
  let choice = offer.offered.id;
  const block = el("div", null, "scan");
  const rowFor = (game, caption, path, checked) => {
    const r = el("label", null, "scan-row");
    const radio = el("input");
    radio.type = "radio";
    radio.name = "offer";
    radio.checked = checked;
    radio.addEventListener("change", () => {
      choice = game.id;
    });
    put(r, radio, put(el("span", null, "nb"), el("span", `WoW ${game.name}`, "name"), el("small", `${caption} · ${path}`)));
    return r;
  };
  block.append(rowFor(offer.offered, "Played for the first time", offer.offeredPath, true), rowFor(offer.inUse, "In use now", offer.inUsePath, false));
  let close;
  const use = button("Use this game", async () => {
    close();
    try {
      S.games = await invoke("game_select", { flavor: choice });
      rememberShownGame(S.games.selected.id, S.games.selected.name);
      await app.pollInstall(true);
    } catch (err) {
      S.pageError = refusalOf(err).message;
      S.offerWanted = true;
    }
  }, "pri");
  close = dialog("Pick your game", [
    small(`You played WoW ${offer.offered.name} for the first time. Veskarn UI installs to one game at a time: pick the one to use.`), block,
  ], [use], use, false, () => {
    G.offerOpen = false;
  });
}

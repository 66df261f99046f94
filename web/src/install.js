// The Install tab: the page's copy of the install view, its cache, and one screen per view state.
import { invoke, el, put, button, pageHead, infoBar, bold, joinList, plural, shortDate, clockTime, sameDay, lineIcon, chip } from "./blocks.js";
import { S, systemWords } from "./store.js";
import { currentInstallView, isStale, loadInstallView, updateCounts, selectedAddons, joinParts, showsFetchError, settledStatus, shownState, undone } from "./installview.js";
import { addonList, layoutLine, STATUS } from "./list.js";
import { queueBusy, queue, mainButton, stepText, tabNotices, creatorToolsEntry, failureNotices, enqueue, runningKey, waitingKey, runWord, rowRunning, rowPassed, rowPassedDone, addonName, tryAgainItems, leftByTakeOver } from "./queue.js";
import { openUpdater } from "./updaters.js";
import { scanForGames, pickFolder } from "./games.js";
import { folderError } from "./installations.js";
import { unremovedAddons, unremovedNotices, unremovedHead, unremovedTitle } from "./unremoved.js";

const upperFirst = (t) => (t ? t.charAt(0).toUpperCase() + t.slice(1) : t);

const NOT_FOUND = "We couldn't find World of Warcraft.";
const APP_TOO_OLD = "Update Veskarn UI to install this version.";
const NOTHING_YET = "Nothing to install yet.";
const UNFINISHED = "The update didn't finish";
// The rows left undone were all left so by a take-over: no update ran.
const TAKE_OVER_UNFINISHED = "Taking over updates didn't finish";
// No update ran: the head says what did not finish, Veskarn's version put in place of what stood there.
function notUpdated(view) {
  const rows = selectedAddons(view.pack).filter((a) => undone(a.status));
  const by = leftByTakeOver(view, rows);
  if (by === "take_over") return TAKE_OVER_UNFINISHED;
  if (by === "use_veskarn") return rows.length === 1 ? `${rows[0].name} wasn't put in place` : `${rows.length} AddOns weren't put in place`;
  return null;
}
const READY = "Ready to install";
const UP_TO_DATE = "Up to date";

export function summaryLine(c) {
  const parts = [];
  if (c.updates) parts.push(`${c.updates} update${c.updates === 1 ? "" : "s"}`);
  if (c.added) parts.push(`${c.added} new AddOn${c.added === 1 ? "" : "s"}`);
  if (c.removed) parts.push(`${c.removed} AddOn${c.removed === 1 ? "" : "s"} to remove`);
  if (c.setup) parts.push("new setup from Veskarn");
  return upperFirst(parts.join(" · "));
}

function managerGroups(view) {
  const groups = [];
  for (const a of (view.pack && view.pack.addons) || []) {
    if (!a.updatedBy || a.status !== "outside_behind") continue;
    let g = groups.find((x) => x.name === a.updatedBy);
    if (!g) groups.push((g = { name: a.updatedBy, count: 0 }));
    g.count++;
  }
  return groups;
}

function updaterId(view, name) {
  const u = (view.updaters || []).find((x) => x.name === name);
  return u ? u.id : "";
}

function updateHead(view) {
  const c = updateCounts(view.pack, view);
  const groups = managerGroups(view);
  if (!groups.length) return { title: "Updates available", sub: summaryLine(c), buttons: [] };
  const total = c.all + groups.reduce((n, g) => n + g.count, 0);
  const parts = [];
  if (c.all) parts.push(`${c.all} with Veskarn UI`);
  for (const g of groups) parts.push(`${g.count} with ${g.name}`);
  return {
    title: `${total} AddOn update${total === 1 ? "" : "s"} available`,
    sub: parts.join(" · "),
    buttons: groups.map((g) => button(`Open ${g.name}`, () => openUpdater(updaterId(view, g.name)), "sec", "external-link")),
  };
}

const OUTSIDE = ["installed_outside", "outside_current", "outside_behind"];
const yourself = (a) => a.manual && !a.onDisk;

function firstInstallSummary(view) {
  const all = (view.pack.addons || []).map((a) => ({ ...a, status: settledStatus(a.status) }));
  const sel = all.filter((a) => a.selected);
  const ao = (n) => `AddOn${n === 1 ? "" : "s"}`;
  const parts = [];
  const install = (view.veskarn === "missing" ? 1 : 0) + sel.filter((a) => a.status === "missing").length;
  if (install) parts.push(`${install} ${ao(install)} to install`);
  const upd = (view.veskarn === "update_available" ? 1 : 0) + sel.filter((a) => a.status === "update_available").length;
  if (upd) parts.push(`${upd} ${ao(upd)} to update`);
  const rem = sel.filter((a) => a.status === "will_remove").length;
  if (rem) parts.push(`${rem} ${ao(rem)} to remove`);
  // An add-on the install leaves alone for the user is there only when a folder holds its toc.
  const leftAlone = (a) => a.status === "changed_locally" || a.status === "installed_separately";
  const there = sel.filter((a) => ["installed", "unchecked", "up_to_date", "changed_locally", "installed_separately"].includes(a.status) && (a.onDisk || !leftAlone(a))).length;
  if (there) parts.push(`${there} already installed`);
  const outside = all.filter((a) => OUTSIDE.includes(a.status)).length;
  if (outside) parts.push(`${outside} installed outside Veskarn UI`);
  const self = sel.filter(yourself).length;
  if (self) parts.push(`${self} to install yourself`);
  return parts.join(" · ");
}

function upToDateSub(view) {
  const texts = [];
  if (view.automatic) texts.push("Updates install automatically while Veskarn UI is running.");
  const self = selectedAddons(view.pack).filter(yourself);
  if (self.length > 3) texts.push(`${self.length} AddOns to install yourself, from the list.`);
  else if (self.length) texts.push(`Install ${joinList(self.map((a) => a.name))} yourself, from the list.`);
  return texts.join(" ");
}

function footer(view, upToDate, app) {
  const I = S.install;
  const checking = (I.slow || I.checking || I.stale) && !queueBusy();
  const parts = [];
  let text = "";
  if (checking) text = "Checking for updates…";
  else if (view.checkedAt != null) {
    const day = sameDay(view.checkedAt, Date.now()) ? "today" : shortDate(view.checkedAt);
    text = `Checked for updates ${day} at ${clockTime(view.checkedAt)}`;
  }
  if (text) parts.push(el("span", text));
  if (text) {
    const b = button(null, app.checkForUpdates, "recheck", "refresh-cw");
    b.setAttribute("aria-label", "Check for updates");
    b.title = "Check for updates";
    b.disabled = checking;
    parts.push(b);
  }
  if (!checking && view.automatic) parts.push(el("span", text ? " · Updates install automatically" : "Updates install automatically"));
  if (view.release && view.release.publishedAt != null) {
    parts.push(el("span", `Setup published ${shortDate(view.release.publishedAt)} · Release ${view.release.number}`, "end"));
  }
  return { foot: parts, footIcon: checking ? "spinner" : upToDate ? "circle-check" : "clock" };
}

function newSetupLine(view) {
  const line = el("div", null, "setupline");
  line.append(lineIcon("layout-template", "i lg"));
  const words = el("span", null, "grow");
  put(words, bold("New setup from Veskarn available."), " Profiles, layouts and Cooldown Manager.");
  line.append(words);
  // Within a whole-pack run the own add-on (which carries the setup) goes first: at work, then
  // done once the run is known to have done it (until then it claims nothing).
  const wholeRuns = runningKey() === "*";
  if (runningKey() === "veskarnui" || (wholeRuns && rowRunning("veskarnui"))) line.append(chip("Installing…", "act", "spinner"));
  else if (wholeRuns && rowPassed("veskarnui", view)) {
    if (rowPassedDone("veskarnui", view)) line.append(chip(...STATUS.up_to_date));
  } else if (waitingKey("veskarnui") || wholeRuns) line.append(chip("Waiting", "off", "clock"));
  else line.append(button("Install", () => enqueue({ key: "veskarnui", command: "install_one", args: { addon: "veskarnui" } }), "sec sm"));
  return line;
}

// The game's work folder is refused (another user's, a link, or the system refused it): nothing
// in it is read, so the rows could not tell what Veskarn UI installed, and no change can be made
// until it is put right. No update ran: the head says what is so, the words say why.
const WORK_FOLDER_REFUSED = "Veskarn UI can't use this game folder";
const workFolderRefused = (view) => !!view.workFolder && view.state === "install_failed";

function workFolderWords(cause, view) {
  const folder = ["its work folder ", bold(".veskarn-ui"), " in the game folder"];
  const place = view.drive ? `drive ${view.drive}` : "the game's drive";
  const couldnt = (...why) => ["Veskarn UI couldn't use ", ...folder, ...why];
  switch (cause) {
    case "denied": return [systemWords().deniedLead, ...folder, ".", systemWords().deniedAdvice];
    case "link": return ["Veskarn UI didn't change ", ...folder, ": it is a link to another place, which Veskarn UI never writes through."];
    case "in_use": return couldnt(": another program has it open. Close World of Warcraft or the program, then Try again.");
    case "disk_full": return couldnt(": there isn't enough free space on ", place, ". Free up space, then Try again.");
    case "read_only": return couldnt(": ", place, " is read-only.");
    case "missing": return couldnt(": the folder wasn't found. Check the game folder in the game menu at the top.");
    default: return couldnt(" for an unknown reason. Try again; if it keeps happening, tell us.");
  }
}

// A row's command at work on a screen whose head tells of no work (nothing to do, or how the last
// run ended): the head says what the queue does, as the row does, until the command answers.
function rowWorkHead(view) {
  const name = addonName(view, runningKey());
  return pageHead("act", runWord() === "Installing…" ? "download" : "circle-arrow-down", runWord(), name, mainButton("update", view));
}
// The screens whose head tells of the queue's work through its main button.
const WORK_SHOWN = ["ready_install", "update_available", "update_ready"];

function centred(head, extra = []) {
  return { body: [head, ...extra], center: true };
}

function screenFor(view, app) {
  const withPack = (view, head, notices = [], upToDate = false, extra = []) => {
    const body = [...tabNotices(view), head, ...extra, ...notices, addonList(view.pack), ...layoutLine(view.pack)];
    return { body, center: false, ...footer(view, upToDate, app) };
  };
  const wholeRuns = queue.running && queue.running.key === "*";
  // While an item of the queue works, the head is the one of the screen it started from, whatever
  // the rows have come to meanwhile; on a screen that shows no work, a row's item has a head of
  // its own.
  const held = queue.running && queue.runState && view.pack && !["not_found", "update_needed", "no_pack", "not_ours"].includes(view.state);
  const state = held ? queue.runState : shownState(view);
  if (held && !wholeRuns && !WORK_SHOWN.includes(state)) return withPack(view, rowWorkHead(view));
  if (workFolderRefused(view)) {
    return centred(pageHead("bad", "x", WORK_FOLDER_REFUSED, workFolderWords(view.workFolder, view),
      button("Try again", () => loadInstallView(false, false).catch(() => {}), "pri", "refresh-cw")));
  }
  switch (state) {
    case "not_found": {
      const s = centred(pageHead("warn", "folder-search", NOT_FOUND, "Scan for games or choose the folder.",
        button("Scan for games", scanForGames, "pri", "folder-search"), button("Choose folder…", pickFolder, "sec", "folder-open")));
      if (folderError()) s.body.push(infoBar("warn", [folderError()]));
      return s;
    }
    case "update_needed": {
      const ready = S.install.readyVersion;
      return centred(pageHead("act", "download", APP_TOO_OLD,
        ready ? `Veskarn UI ${ready} is ready.` : "A newer Veskarn UI is needed. It shows here once it's downloaded.",
        ready ? button("Restart to update", () => invoke("app_update_restart").catch(() => {}), "pri", "refresh-cw") : null));
    }
    case "no_pack": {
      const tools = creatorToolsEntry(view);
      return centred(pageHead("off", "clock", NOTHING_YET, tools ? tools.line : null, tools ? tools.button : null));
    }
    case "not_ours":
      return centred(pageHead("bad", "x", UNFINISHED,
        "A VeskarnUI folder that isn't Veskarn UI's is in your AddOns. Nothing was changed.",
        button("Try again", () => loadInstallView(false, false).catch(() => {}), "pri", "refresh-cw")));
    case "ready_install": {
      const summary = firstInstallSummary(view);
      const head = wholeRuns
        ? pageHead("act", "download", runWord(), stepText() || summary, mainButton("install", view))
        : pageHead("brand", "download", READY, summary, mainButton("install", view));
      return withPack(view, head);
    }
    case "update_available":
    case "update_ready": {
      const h = updateHead(view);
      const head = wholeRuns
        ? pageHead("act", "circle-arrow-down", runWord(), stepText() || summaryLine(updateCounts(view.pack, view)), h.buttons, mainButton("update", view))
        : pageHead("act", "circle-arrow-down", h.title, h.sub, h.buttons, mainButton("update", view));
      return withPack(view, head, [], false, view.newSetup ? [newSetupLine(view)] : []);
    }
    case "install_failed": {
      const sel = selectedAddons(view.pack);
      const notInPlace = blockedAddons(view);
      if (notInPlace.length && !sel.some((a) => undone(a.status))) {
        // No run failed: something of the user's stands where an add-on goes, and only its row's
        // "Use Veskarn's version" puts the add-on there.
        const head = pageHead("warn", "triangle-alert", blockedTitle(notInPlace), blockedSub(notInPlace));
        return withPack(view, head, []);
      }
      const unremoved = unremovedAddons(view);
      if (onlyUnremoved(view)) {
        const h = unremovedHead(unremoved, queueBusy());
        return withPack(view, pageHead("bad", "x", h.title, h.sub, h.button), unremovedNotices(view, unremoved));
      }
      const unwritten = sel.filter((a) => a.status === "couldnt_write");
      const allKept = unwritten.every((a) => a.failure && a.failure.kept);
      const other = notUpdated(view);
      // Everything else is installed only when nothing else stands in an add-on's place.
      const rest = notInPlace.length ? null : "Everything else is installed.";
      const kept = allKept ? "Your AddOns were left as they were." : null;
      const sub = other ? kept : [kept, rest].filter(Boolean).join(" ") || null;
      const head = pageHead("bad", "x", other || UNFINISHED, sub,
        queueBusy() ? null : button("Try again", () => enqueue(...tryAgainItems()), "pri", "refresh-cw"));
      const notices = [];
      const names = (list) => joinParts(list.map((a) => bold(a.name)));
      const unverified = sel.filter((a) => a.status === "couldnt_verify");
      if (unverified.length) notices.push(infoBar("bad", [...names(unverified), " couldn't be verified, so nothing was installed."]));
      const undownloaded = sel.filter((a) => a.status === "couldnt_download");
      if (undownloaded.length) notices.push(infoBar("bad", [...names(undownloaded), " couldn't be downloaded."]));
      notices.push(...failureNotices(view, unwritten));
      notices.push(...unremovedNotices(view, unremoved));
      return withPack(view, head, notices);
    }
    case "outside_updates": {
      if (outsideByManagers(view)) {
        const h = updateHead(view);
        return withPack(view, pageHead("act", "circle-arrow-down", h.title, h.sub, h.buttons));
      }
      return withPack(view, pageHead("act", "circle-arrow-down", outsideTitle(view), "Veskarn UI is up to date. Update these where you installed them."));
    }
    default:
      return withPack(view, pageHead("ok", "check", UP_TO_DATE, upToDateSub(view) || null), [], true);
  }
}

// Selected add-ons that the install leaves alone until the user says so (something else stands
// where they go, or their files changed) and of which the game loads nothing: none of their folders
// holds its toc.
const blockedAddons = (view) =>
  selectedAddons(view.pack).filter((a) => !a.onDisk && (a.status === "installed_separately" || a.status === "changed_locally"));
const blockedTitle = (list) => (list.length === 1 ? `${list[0].name} isn't in place` : `${list.length} AddOns aren't in place`);
// What stands there, as the back end tells it: a link, a folder named alike in other letter case
// (the game may well load either), or something the game doesn't load as an AddOn.
const STANDS = {
  link: ["Its folder is a link to another place.", "Their folders are links to other places."],
  twin: ["A folder of the same name in other letter case stands where its folder goes.",
    "Folders of the same names in other letter case stand where their folders go."],
  addon: ["Another AddOn's folder stands where one of its folders goes.", "Other AddOns' folders stand where their folders go."],
  other: ["What stands where its folder goes isn't an AddOn the game loads.", "What stands where their folders go isn't an AddOn the game loads."],
};
function blockedSub(list) {
  const one = list.length === 1;
  const kinds = new Set(list.map((a) => (Object.hasOwn(STANDS, a.stands) ? a.stands : "other")));
  const what = kinds.size === 1 ? STANDS[[...kinds][0]][one ? 0 : 1] : "Something else stands where their folders go.";
  return one
    ? `${what} Use Veskarn's version on its row to back that up and install it.`
    : `${what} Use Veskarn's version on their rows to back that up and install them.`;
}

// The only rows left undone are failed uninstalls (no install failed, the work folder is usable).
const onlyUnremoved = (view) => {
  const sel = selectedAddons(view.pack);
  return sel.some((a) => a.status === "couldnt_uninstall") && !sel.some((a) => undone(a.status) && a.status !== "couldnt_uninstall");
};

const outsideBehind = (view) => selectedAddons(view.pack).filter((a) => a.status === "outside_behind");
const outsideByManagers = (view) => outsideBehind(view).every((a) => a.updatedBy);
function outsideTitle(view) {
  const behind = outsideBehind(view);
  return behind.length === 1 ? `An update for ${behind[0].name}` : `${behind.length} updates outside Veskarn UI`;
}

// The title of the head of the view's screen while nothing runs: what the Install tab says of the
// setup (a check for updates says it too).
export function stateTitle(view) {
  if (workFolderRefused(view)) return WORK_FOLDER_REFUSED;
  switch (shownState(view)) {
    case "not_found": return NOT_FOUND;
    case "update_needed": return APP_TOO_OLD;
    case "no_pack": return NOTHING_YET;
    case "not_ours": return UNFINISHED;
    case "install_failed": {
      const notInPlace = blockedAddons(view);
      if (notInPlace.length && !selectedAddons(view.pack).some((a) => undone(a.status))) return blockedTitle(notInPlace);
      return onlyUnremoved(view) ? unremovedTitle(unremovedAddons(view)) : notUpdated(view) || UNFINISHED;
    }
    case "ready_install": return READY;
    case "update_available":
    case "update_ready": return updateHead(view).title;
    case "outside_updates": return outsideByManagers(view) ? updateHead(view).title : outsideTitle(view);
    default: return UP_TO_DATE;
  }
}

// The Install tab's screen; `app` is the page's controller (for the footer's check for updates).
export function installTab(app) {
  const current = currentInstallView();
  let screen;
  if (showsFetchError()) {
    screen = centred(pageHead("warn", "triangle-alert", "Couldn't check what to install.", S.install.fetchError,
      button("Try again", () => loadInstallView(true, false).catch(() => {}), "pri", "refresh-cw")));
  } else if (!current) {
    const name = S.shownGame ? S.shownGame.name : "";
    screen = centred(pageHead("off", "spinner", `Checking WoW ${name}…`));
  } else {
    screen = screenFor(current, app);
  }
  if (isStale() && current) {
    for (const e of screen.body) {
      if (e.classList.contains("ib")) continue; // notices move to the stack and stay usable
      e.inert = true;
      e.classList.add("stale");
    }
  }
  return screen;
}

export { plural };

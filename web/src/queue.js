// The one queue through which the page sends install commands, and what it shows while it runs.
import { invoke, refusalOf, el, put, button, infoBar, chip, bold, dialog, checkbox } from "./blocks.js";
import { S, part, saved, actionDone, systemWords } from "./store.js";
import { currentInstallView, setCurrentView, loadInstallView, updateCounts, isStale, joinParts, settledStatus, showsFailure, shownState, undone } from "./installview.js";

const POLL_MS = 500;
const FINISH_KEY = "veskarn-ui.finish-in-game.hidden";
const QUIET = ["signed_out", "sign_in_ended", "no_access"];

export const queue = part("queue", {
  running: null,
  waiting: [],
  finished: 0,
  progress: null,
  plan: null,
  failure: null,
  done: false,
  gameOpen: false,
  // What the running item does ("Installing…", "Updating…", "Uninstalling…", "Removing…"): what
  // the main button and the head say while it runs, as the row it works on says it.
  runWord: "Updating…",
  // The screen the running item started from: the head keeps it while the rows change under it
  // (a view read meanwhile words its state over the row at work as it is now).
  runState: null,
  // Per game, per row, the command that last left it undone, for its Try again: a take-over that
  // failed is asked for again, not an install (which leaves a changed row as it is). What one
  // game's items do never touches another's: {game: {key: {command, args}}}.
  retry: {},
  // How far the running item has come by its progress answers (see follow): a view read before
  // the run, or a few seconds ago, still calls the rows it has done since "missing".
  polled: false,
  through: null,
});

const OWN = "veskarnui";

export const queueBusy = () => !!queue.running || queue.waiting.length > 0;
export const runningKey = () => (queue.running ? queue.running.key : null);
export const waitingKey = (key) => queue.waiting.some((i) => i.key === key);

export function hideDoneNotice() {
  queue.done = false;
}

export function enqueue(...items) {
  for (const item of items) {
    if ((queue.running && queue.running.key === item.key) || queue.waiting.some((w) => w.key === item.key)) continue;
    queue.waiting.push(item);
  }
  if (!queue.running) runQueue();
}

export function cancelWaiting(key) {
  queue.waiting = queue.waiting.filter((i) => i.key !== key);
}

async function runQueue() {
  let failed = false;
  while (queue.waiting.length) {
    const item = queue.waiting.shift();
    if (queue.finished === 0) queue.failure = null;
    queue.running = item;
    const view = currentInstallView();
    if (item.key === "*" && view && view.pack) {
      queue.plan = {
        total: updateCounts(view.pack, view).all,
        own: view.veskarn === "missing" || view.veskarn === "update_available" || !!view.newSetup,
      };
    } else queue.plan = null;
    queue.runWord = itemWord(item, view);
    if (!view) queue.runState = null;
    else if (item.key === "*") queue.runState = view.state === "ready_install" ? "ready_install" : "update_available";
    else queue.runState = shownState(view);
    queue.done = false;
    queue.polled = false;
    queue.through = { sawOwn: false, own: false, key: null, end: false };
    const poll = setInterval(() => {
      invoke("install_progress").then((p) => {
        if (queue.running !== item) return;
        queue.progress = p;
        queue.polled = true;
        follow(p);
      }, () => {});
    }, POLL_MS);
    try {
      const answer = await invoke(item.command, item.args || {});
      setCurrentView(answer);
      // The command answered, but the add-ons it left undone are a failure all the same.
      if (showsFailure(answer)) failed = true;
      if (answer && typeof answer === "object") {
        queue.gameOpen = !!answer.gameOpen;
        if (answer.setup === true) finishInGame(answer);
      }
    } catch (err) {
      const r = refusalOf(err);
      // Ended quietly: the sign-in screens or the role tell the user; the run did not finish, so
      // no "Done." either.
      if (QUIET.includes(r.code)) {
        queue.waiting = [];
        failed = true;
      }
      else {
        const v = currentInstallView();
        queue.failure = { game: v ? v.game : null, pack: v && v.pack ? v.pack.id : null, refusal: r, name: addonName(v, item.key), key: item.key, command: item.command };
        failed = true;
      }
      await loadInstallView(false, false).catch(() => {});
    }
    noteRetry(item, view, currentInstallView());
    clearInterval(poll);
    queue.running = null;
    queue.progress = null;
    queue.polled = false;
    queue.through = null;
    queue.plan = null;
    queue.runState = null;
    queue.finished++;
  }
  if (!failed) queue.done = true;
  queue.finished = 0;
  await actionDone();
}

// What an item does, in the words of its row: a first install, a whole run that only adds
// add-ons, a row that is not there yet and the creator tools install; an uninstall says so (a
// row no longer in the setup is removed); the rest updates.
function itemWord(item, view) {
  if (item.key === "tools") return "Installing…";
  const a = addonOf(view, item.key);
  if (item.command === "install_uninstall") return a && a.status === "retired" ? "Removing…" : "Uninstalling…";
  if (!view || !view.pack) return "Updating…";
  let installs;
  if (item.key === "*") installs = view.state === "ready_install" || onlyAdds(view);
  else if (item.key === OWN) installs = view.veskarn === "missing";
  else installs = !!a && settledStatus(a.status) === "missing";
  return installs ? "Installing…" : "Updating…";
}

// The last failure is of this game's pack: two games may hold the same pack.
const failureOf = (view) => {
  const f = queue.failure;
  return f && view && view.pack && f.game === view.game && f.pack === view.pack.id ? f : null;
};

const addonOf = (view, key) => (view && view.pack && (view.pack.addons || []).find((x) => x.key === key)) || null;
const leftUndone = (view, key) => {
  const a = addonOf(view, key);
  return !!a && undone(a.status);
};

// The commands whose failure leaves their row undone (an uninstall's is told by its refusal).
const RETRIED = ["install_one", "install_use_veskarn"];

// After an item, from the view before it and the one it left: a row it left undone is tried again
// with its command; a row that was undone before and still is keeps what it is tried again with
// (a whole run passes such rows by); a row put right no longer needs one, nor does a row the item
// worked on that was not undone before it (the item failed it anew). An item for another row
// cannot have failed this one: a take-over that ran beside it may have, after its view was read.
function noteRetry(item, before, after) {
  const game = before ? before.game : after ? after.game : null;
  if (game === null || (after && after.game !== game)) return;
  const retry = retriesOf(game);
  for (const key of Object.keys(retry)) {
    const worked = item.key === "*" || item.key === key;
    if (!leftUndone(after, key) || (worked && !leftUndone(before, key))) delete retry[key];
  }
  if (!RETRIED.includes(item.command)) return;
  if (after && leftUndone(after, item.key)) {
    // A take-over's Try again is the take-over again: the row stays one a take-over left undone.
    const was = retry[item.key];
    const takeOver = !!was && was.takeOver === true && was.command === item.command;
    retry[item.key] = { command: item.command, args: item.args || {}, ...(takeOver ? { takeOver } : {}) };
  } else delete retry[item.key];
}

function retriesOf(game) {
  if (!Object.hasOwn(queue.retry, game)) queue.retry[game] = {};
  return queue.retry[game];
}

// A take-over (the updaters' dialog, outside the queue) left these rows of that game undone. It
// backed each up and put Veskarn UI's version in its place, which install_use_veskarn does for one
// add-on; an install would keep the other manager's or the user's folder as it is. The choice of
// Veskarn UI was saved before, so asking for the take-over again would find nothing to take.
export function noteTakenOver(keys, game) {
  const retry = retriesOf(game);
  for (const key of keys) retry[key] = { command: "install_use_veskarn", args: { addon: key }, takeOver: true };
}

// What left the view's undone rows undone when no update ran for any of them: "take_over" when
// every one was left by a take-over of another program's updates, "use_veskarn" when every one
// was left by Veskarn's version put in its place (its row's action, or such a take-over), else null.
export function leftByTakeOver(view, rows) {
  const retry = view && Object.hasOwn(queue.retry, view.game) ? queue.retry[view.game] : {};
  const left = rows.map((a) => retry[a.key]);
  if (!left.length || !left.every((r) => !!r && r.command === "install_use_veskarn")) return null;
  return left.every((r) => r.takeOver === true) ? "take_over" : "use_veskarn";
}

// The item a row's Try again queues: for a row whose uninstall failed, the uninstall (the view says
// so, whatever this page saw); else what last left the row undone in this game, else its install.
export function tryAgainItem(key) {
  const view = currentInstallView();
  const a = addonOf(view, key);
  if (a && a.status === "couldnt_uninstall") return { key, command: "install_uninstall", args: { addon: key } };
  const r = view && Object.hasOwn(queue.retry, view.game) ? queue.retry[view.game][key] : null;
  if (r) return { key, command: r.command, args: { ...r.args } };
  return { key, command: "install_one", args: { addon: key } };
}

// The items of the head's Try again: the whole run again, then each row still undone by a row
// command other than an install, with that command. The whole run forgets every failure and passes
// by a changed or outside row, so it would put such a row back as it was without a word; the rows
// are taken now, while the view still shows them undone, and go after the whole run, which would
// otherwise erase what they come to.
export function tryAgainItems() {
  const view = currentInstallView();
  const keys = new Set(view && Object.hasOwn(queue.retry, view.game) ? Object.keys(queue.retry[view.game]) : []);
  for (const a of (view && view.pack && view.pack.addons) || []) if (a.status === "couldnt_uninstall") keys.add(a.key);
  const rows = [...keys].map(tryAgainItem).filter((item) => item.command !== "install_one" && leftUndone(view, item.key));
  return [{ key: "*", command: "install_try_again" }, ...rows];
}

// An update screen whose only work is add-ons to add: its button says Install, as their rows do.
export function onlyAdds(view) {
  const c = updateCounts(view.pack, view);
  return c.added > 0 && c.all === c.added;
}

// The add-on a one-row command was about (none for a whole run).
export function addonName(view, key) {
  if (key === OWN) return "Veskarn UI";
  const a = addonOf(view, key);
  return a ? a.name : null;
}

export function resumeIfReady() {
  const v = currentInstallView();
  if (!v || isStale() || v.state !== "update_ready" || queueBusy()) return;
  if (failureOf(v)) return;
  enqueue({ key: "*", command: "install_resume" });
}

// A whole-pack run does the own add-on first, then the groups one at a time in the order the view
// lists its rows; the progress names the one at work and is cleared when each of the two parts
// ends. So a key seen gives way only to a later one, and no progress after one was seen means
// that part is over. The own add-on failing ends the run, so a group at work tells it was done; a
// group failing (or left out) does not, so nothing here tells whether a group gone by was done.
function follow(p) {
  const t = queue.through;
  if (!t) return;
  if (p && p.key === OWN) t.sawOwn = true;
  else if (p) {
    t.own = true;
    t.key = p.key;
  } else if (t.sawOwn || t.key) {
    t.own = true;
    if (t.key) t.end = true;
  }
}

// The progress of the item at work: its own last answer once it has one (also when that says
// nothing runs), else what the view read last.
function lastProgress() {
  if (queue.polled) return queue.progress;
  const v = currentInstallView();
  return v ? v.progress : null;
}

export function stepText() {
  const p = lastProgress();
  const plan = queue.plan;
  if (!p || !plan) return "";
  const own = plan.own ? 1 : 0;
  let step, steps;
  if (p.key === "veskarnui") {
    step = 1;
    steps = Math.max(plan.total, 1);
  } else {
    step = own + p.done + 1;
    steps = Math.max(plan.total, own + p.total);
  }
  return steps > 1 ? `${Math.min(step, steps)} of ${steps}` : "";
}

export function mainButton(kind, view) {
  if (!queueBusy()) {
    const install = kind === "install" || onlyAdds(view);
    const n = updateCounts(view.pack, view).all;
    return button(`${install ? "Install" : "Update"} ${n} AddOn${n === 1 ? "" : "s"}`, () => enqueue({ key: "*", command: "install_all" }), "pri", "download");
  }
  let label = runWord();
  if (queue.running && queue.running.key === "*") {
    const step = stepText();
    if (step) label += ` ${step}`;
  } else {
    label += ` ${queue.finished + 1} of ${queue.finished + 1 + queue.waiting.length}`;
  }
  const b = button(label, () => {}, "pri", "download");
  b.disabled = true;
  return b;
}

// Row tests for the add-on list. A row runs from the moment its own item is taken, before any
// progress names it (the back end may still wait for the folder, or read the catalog).
export function rowRunning(key) {
  if (!queue.running) return false;
  if (queue.running.key === key) return true;
  const p = lastProgress();
  return !!p && p.key === key;
}

// A row the whole-pack run has gone past, done or not: what a view read before that says of it
// (still to do, or at work) no longer holds.
export function rowPassed(key, view) {
  const t = queue.through;
  if (!queue.running || queue.running.key !== "*" || !t || rowRunning(key)) return false;
  if (key === OWN) return t.own;
  if (t.end) return true;
  if (!t.key || !view || !view.pack) return false;
  const keys = (view.pack.addons || []).map((a) => a.key);
  const at = keys.indexOf(t.key);
  const mine = keys.indexOf(key);
  return at >= 0 && mine >= 0 && mine < at;
}

// A row the whole-pack run has gone past and is known to have done: only the own add-on, once a
// group has been at work. A group's outcome shows with the next view read.
export function rowPassedDone(key, view) {
  return key === OWN && rowPassed(key, view) && !!queue.through.key;
}

export function rowWaiting(key, addon, view) {
  if (waitingKey(key)) return true;
  if (!queue.running || queue.running.key !== "*" || rowRunning(key) || rowPassed(key, view)) return false;
  if (key === "veskarnui") return view && (view.veskarn === "missing" || view.veskarn === "update_available");
  return !!addon && addon.selected && (addon.status === "missing" || addon.status === "update_available");
}

export function rowProgress(key, installing) {
  const p = queue.progress && queue.progress.key === key ? queue.progress.percent : null;
  const known = p !== null && p !== undefined;
  const bar = el("span", null, known ? "rowprog" : "rowprog unknown");
  const inner = el("span");
  inner.style.width = `${known ? p : 0}%`;
  inner.style.animationDelay = `${-Math.round(performance.now() % 1400)}ms`;
  bar.append(inner);
  const word = installing ? "Installing" : "Updating";
  return [bar, chip(known ? `${word} · ${p}%` : `${word}…`, "act", "spinner")];
}

// What the head and the main button say while the queue runs.
export const runWord = () => queue.runWord;

export function tabNotices(view) {
  const out = [];
  if (view.unchecked) out.push(infoBar("warn", ["Couldn't check your AddOns for updates with CurseForge. Veskarn UI tries again in a minute."]));
  const f = failureOf(view);
  // A failed uninstall of a pack's add-on is told by its row and the screen, naming the folder that
  // refused, for as long as it stands; once the user chooses otherwise for the add-on it is moot.
  // A retired add-on's row tells nothing of it: the notice does.
  const told = f && f.command === "install_uninstall" && typeof f.key === "string" && !f.key.startsWith("retired:");
  if (f && !told) out.push(infoBar("bad", f.name ? [bold(f.name), `: ${f.refusal.message}`] : [f.refusal.message]));
  const folder = S.list.folderMessage;
  if (folder) out.push(infoBar("warn", [folder]));
  // A view that shows add-ons left undone is never beside a "Done.".
  if (queue.done && !showsFailure(view)) {
    const apply = view.apply ? ", then type /vsk and press Apply in the Veskarn UI window" : "";
    let tail = "";
    if (view.toLoad === "restart") tail = ` Restart the game${apply}.`;
    else if (view.toLoad === "reload") tail = ` Type /reload in game${apply}.`;
    out.push(infoBar("ok", [bold("Done."), tail]));
  }
  return out;
}

export function finishInGame(view) {
  if (saved.raw(FINISH_KEY) === "1" || document.querySelector(".modal")) return;
  const game = S.shownGame ? S.shownGame.name : "";
  let text;
  if (view.gameOpen && view.toLoad === "restart") text = `Restart WoW ${game}, then type /vsk to finish setting up.`;
  else if (view.gameOpen) text = "Type /reload in game, then /vsk to finish setting up.";
  else text = `Start WoW ${game}, then type /vsk to finish setting up.`;
  const box = checkbox(null, true);
  const line = put(el("label", null, "keep"), box, el("span", "Don't show this again"));
  let close;
  const ok = button("OK", () => close(), "pri");
  close = dialog("Finish setting up in game", [el("p", text), line], [ok], ok, false, () => {
    if (box.checked) saved.set(FINISH_KEY, "1");
  });
}

// The folders every add-on goes through, as a refusal names them (the work folder as the screen
// of a refused work folder does).
const REFUSED_FOLDER = {
  addons: () => ["World of Warcraft's ", bold("AddOns"), " folder"],
  work_folder: () => ["its work folder ", bold(".veskarn-ui"), " in the game folder"],
};

// The causes that happen in one folder name it when the back end says which (folder, in bold):
// an add-on has several folders, and the player is to clear the one that failed.
const FAILURE_TEXT = {
  in_use: (n, one, kept, place, folder) => [...n, " couldn't be updated: another program has one of ", one ? "its" : "their", " files open", ...(folder ? [" in the folder ", folder] : []), ".", kept, " Close World of Warcraft or the program, then Try again."],
  // The system that refused is named in its own words (the back end's table, through app_info),
  // and so is the folder that refused when the back end says which: the add-on's own, or one
  // that all add-ons go through (the AddOns folder, the work folder).
  denied: (n, one, kept, place, folder, refused) => [systemWords().deniedLead,
    ...(refused
      ? [...REFUSED_FOLDER[refused](), ", so ", ...n, " couldn't be installed"]
      : one ? [...n, "'s folder", ...(folder ? [" ", folder] : [])] : folder ? ["the folder ", folder, " of ", ...n] : ["the folders of ", ...n]),
    ".", kept, systemWords().deniedAdvice],
  disk_full: (n, one, kept, place) => ["There isn't enough free space on ", place, " to install ", ...n, ".", kept, " Free up space, then Try again."],
  read_only: (n, one, kept, place) => [place.charAt(0).toUpperCase() + place.slice(1), " is read-only, so ", ...n, " couldn't be installed.", kept],
  missing: () => ["World of Warcraft's AddOns folder wasn't found in the game folder. Check the game folder in the game menu at the top."],
  link: (n, one, kept, place, folder) => ["Veskarn UI didn't change ", ...n, ": ",
    ...(folder ? [one ? "its folder " : "their folder ", folder, " is a link"] : [one ? "its folder is a link" : "their folders are links"]),
    " to another place, which Veskarn UI never writes through.", kept],
};

export function failureNotices(view, addons) {
  const groups = [];
  for (const a of addons) {
    const f = a.failure || { cause: "unknown", code: 0, kept: false };
    const refused = f.cause === "denied" && Object.hasOwn(REFUSED_FOLDER, f.refused) ? f.refused : null;
    // A folder every add-on goes through refused: which add-on folder the step was on says nothing.
    const folder = !refused && typeof f.folder === "string" && f.folder ? f.folder : null;
    let g = groups.find((x) => x.cause === f.cause && x.code === f.code && x.kept === !!f.kept && x.folder === folder && x.refused === refused);
    if (!g) groups.push((g = { cause: f.cause, code: f.code, kept: !!f.kept, folder, refused, names: [] }));
    g.names.push(a.name);
  }
  const place = view.drive ? `drive ${view.drive}` : "the game's drive";
  return groups.map((g) => {
    const names = joinParts(g.names.map((n) => bold(n)));
    const kept = g.kept ? " Nothing was changed." : "";
    const one = g.names.length === 1;
    const folder = g.folder ? bold(g.folder) : null;
    const text = FAILURE_TEXT[g.cause]
      ? FAILURE_TEXT[g.cause](names, one, kept, place, folder, g.refused)
      : [...names, " couldn't be installed for an unknown reason.", kept, ` Try again; if it keeps happening, tell us code W-${g.code}.`];
    return infoBar("bad", text.filter((t) => t !== ""));
  });
}

export function creatorToolsEntry(view) {
  if (!view.tools) return null;
  if (view.tools === "up_to_date") {
    return { line: "Veskarn Creator is installed: type /reload in game, then /vskc to make this game's setup.", button: null };
  }
  return {
    line: "To make this game's setup, install Veskarn UI and Veskarn Creator, then type /vskc in game.",
    button: button(view.tools === "install" ? "Install Veskarn Creator" : "Update Veskarn Creator",
      () => enqueue({ key: "tools", command: "install_creator_tools" }), "pri", "download"),
  };
}

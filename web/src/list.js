// The "AddOns" card of the Install tab: one row per add-on, in sections, with its actions.
import { invoke, refusalOf, el, put, button, card, chip, tip, rowMenu, dialog, lineIcon, checkbox, joinList } from "./blocks.js";
import { part, actionDone } from "./store.js";
import { currentInstallView, setCurrentView, iconMap, checkAgain, settledStatus } from "./installview.js";
import { enqueue, cancelWaiting, rowRunning, rowWaiting, rowPassed, rowPassedDone, rowProgress, queue, tryAgainItem } from "./queue.js";
import { takeOver, setAddonUpdater, openUpdater } from "./updaters.js";
import { showUnopenedFolder, copyField } from "./folderpath.js";

export const STATUS = {
  not_managed: ["Not managed", "off"],
  installed: ["Installed", "ok"],
  unchecked: ["Installed", "ok"],
  installed_outside: ["Installed", "off"],
  outside_current: ["Up to date", "ok"],
  outside_behind: ["Update available", "act"],
  manual_install: ["Manual download", "warn"],
  missing: ["Will install", "act"],
  up_to_date: ["Up to date", "ok"],
  update_available: ["Update available", "act"],
  changed_locally: ["Changed locally", "warn"],
  installed_separately: ["Installed separately", "warn"],
  couldnt_download: ["Couldn't download", "bad"],
  couldnt_verify: ["Couldn't verify", "bad"],
  couldnt_write: ["Couldn't install", "bad"],
  couldnt_uninstall: ["Couldn't uninstall", "bad"],
  installing: ["Installing…", "act"],
  updating: ["Updating…", "act"],
  will_remove: ["Will remove", "act"],
  retired: ["Installed", "off"],
  newer: ["Up to date", "ok"],
  needs_app: ["Needs app update", "warn"],
};
const toneOf = (status) => (STATUS[status] || ["", "off"])[1];
const pressing = (status) => !["ok", "off"].includes(toneOf(status));

const GROUPS = [
  { label: "Needs you", tones: ["warn", "bad"], icon: "triangle-alert", cls: "warn" },
  { label: "Will install", tones: ["act"], icon: "circle-arrow-down", cls: "act" },
  { label: "Installed", tones: ["ok"], icon: "circle-check", cls: "ok" },
  { label: "Not managed", tones: ["off"], icon: "circle-minus", cls: "off" },
];

const OUTSIDE = ["installed_outside", "outside_current", "outside_behind"];
const isOutside = (a) => OUTSIDE.includes(a.status);
const isYourself = (a) => a.manual && !a.onDisk;
const isRetired = (a) => a.status === "retired";
const isManaged = (a) => !isOutside(a) && !isYourself(a) && !isRetired(a);

// Names compare as people read them ("Plater 2" before "Plater 10"). Making the collator loads the
// locale's rules, so it is made on first need, or ahead of that while the page waits on the back
// end (prepareSorting), not while the page's script starts.
let collator = null;
const byName = (a, b) => (collator ||= new Intl.Collator(undefined, { sensitivity: "base", numeric: true })).compare(a, b);
export function prepareSorting() {
  byName("", "");
}

// resort: sort the rows again at the next draw (they keep their places while statuses change
// under the user's eyes); openMenu: the row whose menu is open, and where; folderMessage: why a
// folder didn't open; unopened: the row whose page the browser didn't open, why, and the address
// to copy ({key, message, address}).
const L = part("list", { resort: true, openMenu: null, folderMessage: null, unopened: null });
// The order the rows were last sorted in, and where the list was scrolled: kept by the drawing.
let order = null;
let scroll = { pack: null, top: 0 };

const OWN_KEY = "veskarnui";
// What a whole-pack run has to do to a row: once it is past it, a view that still says so was read
// before, and the next view says how it went.
const TO_DO = ["missing", "update_available"];

function ownRow(view) {
  return { key: OWN_KEY, name: "Veskarn UI", own: true, status: view.veskarn || "installed", selected: true };
}

function takeOrder(pack, view) {
  if (!L.resort && order && order.pack === pack.id) return;
  const rows = [ownRow(view), ...(pack.addons || [])];
  const sorted = rows.map((r, i) => ({ r, i })).sort((a, b) => {
    const pa = pressing(a.r.status) ? 0 : 1, pb = pressing(b.r.status) ? 0 : 1;
    if (pa !== pb) return pa - pb;
    return byName(a.r.name, b.r.name) || a.i - b.i;
  });
  order = { pack: pack.id, place: new Map(), status: new Map() };
  sorted.forEach(({ r }, i) => {
    order.place.set(r.key, i);
    order.status.set(r.key, r.status);
  });
  L.resort = false;
}

const byOrder = (a, b) => (order.place.has(a.key) ? order.place.get(a.key) : 1e9) - (order.place.has(b.key) ? order.place.get(b.key) : 1e9);

function selectAddon(key, selected, box) {
  if (box) box.disabled = true;
  invoke("install_select_addon", { addon: key, selected }).then((v) => setCurrentView(v), () => {}).finally(actionDone);
}

function versionText(a) {
  // The row at work keeps the versions it showed before the run took it.
  const status = settledStatus(a.status);
  if ((status === "update_available" || status === "outside_behind") && a.installedVersion && a.latestVersion && a.installedVersion !== a.latestVersion) {
    return `${a.installedVersion} → ${a.latestVersion}`;
  }
  if (status === "missing") return a.latestVersion || "";
  return a.installedVersion || "";
}

function subLine(a, view) {
  if (a.own) {
    const v = view.veskarnVersion, b = view.veskarnBuild;
    if (view.veskarn === "newer" && v) return `Version ${v} · Kept: newer than this version`;
    if (view.veskarn === "needs_app") return "Update Veskarn UI to install this version";
    // An admin's row also installs the creator tools: it names them, before and after.
    const tv = view.toolsVersion, tb = view.toolsBuild;
    const tools = !tb ? "" : tv === tb ? ` · Creator tools ${tv}` : tv ? ` · Creator tools ${tb} available` : " · Creator tools to install";
    if (view.veskarn === "update_available" && b && b !== v) return `Required · Version ${b} available${tools}`;
    if (!v) return "Required · Veskarn's configuration";
    return `Required · Version ${v}${tools}`;
  }
  const join = (...parts) => parts.filter(Boolean).join(" · ");
  if (a.status === "will_remove") return "No longer in Veskarn's setup";
  if (isRetired(a)) return join(versionText(a), "No longer in the setup");
  if (a.updatedBy) return join(versionText(a), `Updates: ${a.updatedBy}`);
  if (isOutside(a)) return join(versionText(a), "Update leaves it as it is");
  if (isYourself(a)) {
    if (!a.selected) return "You won't be reminded";
    return a.distributionOff ? "Its author doesn't allow automatic downloads" : "Not available for automatic download";
  }
  if (!a.selected) return "Left as it is";
  // The uninstall that failed, and where: the row carries it for as long as it stands.
  if (a.status === "couldnt_uninstall" && a.failure && typeof a.failure.folder === "string" && a.failure.folder) {
    return join(versionText(a), `Couldn't move its folder ${a.failure.folder}`);
  }
  const needed = a.neededBy && a.neededBy.length ? `Needed by ${a.neededBy.join(", ")}` : "";
  return join(versionText(a), needed, a.profile ? "Veskarn UI profile" : "", (view.updaters || []).length ? "Updates: Veskarn UI" : "") || "Included";
}

function actionLabel(a) {
  if (!a.selected) return null;
  if (a.status === "missing") return "Install";
  if (a.status === "update_available") return "Update";
  if (!a.own && ["couldnt_download", "couldnt_verify", "couldnt_write", "couldnt_uninstall"].includes(a.status)) return "Try again";
  return null;
}

const managerId = (view, name) => {
  const u = (view.updaters || []).find((x) => x.name === name);
  return u ? u.id : "";
};
const managerName = (view, id) => {
  const u = (view.updaters || []).find((x) => x.id === id);
  return u ? u.name : id;
};

function uninstallDialog(a) {
  const word = isRetired(a) ? "Remove" : "Uninstall";
  let text = "Its folders are moved to a backup in your game folder. Its settings stay.";
  if (!isRetired(a)) text += " Veskarn UI leaves it alone from now on; tick it again to install it.";
  let close;
  const cancel = button("Cancel", () => close(), "sec");
  close = dialog(`${word} ${a.name}?`, [el("p", text)], [cancel, button(word, () => {
    close();
    enqueue({ key: a.key, command: "install_uninstall", args: { addon: a.key } });
  }, "danger")], cancel, true);
}

async function openFolder(key) {
  try {
    await invoke("install_open_folder", { addon: key });
    L.folderMessage = null;
  } catch (err) {
    L.folderMessage = showUnopenedFolder(err) ? null : refusalOf(err).message;
  }
}

const after = actionDone;

// Not awaited: a browser that takes long holds nothing. For an add-on to install yourself the page
// is the only way to it, so a browser that doesn't open is said under the row, with the address
// to open by hand when the back end gives it.
function openPage(a) {
  invoke("install_open_page", { addon: a.key }).then(() => {
    if (L.unopened && L.unopened.key === a.key) L.unopened = null;
  }, (err) => {
    const r = refusalOf(err);
    const address = err !== null && typeof err === "object" && typeof err.address === "string" && err.address ? err.address : null;
    L.unopened = { key: a.key, message: r.message, address };
  }).finally(actionDone);
}

// Copied: the address last put on the clipboard, for the button to say so.
let copiedAddress = null;

// Under the row whose page didn't open: the refusal's own words and, when known, the address with
// a button to copy it (as the sign-in screen offers when the browser doesn't open). The address
// comes from the back end and goes in as a field's value, never as markup.
function unopenedNote(u) {
  const note = el("div", null, "confirm rownote");
  note.setAttribute("role", "status");
  const close = button("Close", () => {
    L.unopened = null;
  }, "ter sm");
  if (u.address === null) {
    put(note, el("p", u.message, "p small"), put(el("div", null, "acts"), close));
    return note;
  }
  const field = copyField(u.address, "page-address", "Page address", 1);
  const copied = copiedAddress === u.address;
  const copy = button(copied ? "Copied" : "Copy address", async () => {
    try {
      await navigator.clipboard.writeText(u.address);
      copiedAddress = u.address;
    } catch {
      // No clipboard here: the address is selected for the user to copy.
      field.focus();
      field.select();
    }
  }, "sec sm", copied ? "check" : "copy");
  put(note, el("p", `${u.message} Open this address in a browser yourself.`, "p small"), field, put(el("div", null, "acts"), copy, close));
  return note;
}

function menuItems(a, view) {
  if (a.own) return a.status === "missing" ? [] : [["Open folder", () => openFolder(OWN_KEY)]];
  if (a.status === "will_remove") return [];
  if (isRetired(a)) {
    return [["Open folder", () => openFolder(a.key)], ["Keep", () => selectAddon(a.key, false)], ["Remove…", () => uninstallDialog(a), true]];
  }
  const items = [];
  if (a.onDisk) items.push(["Open folder", () => openFolder(a.key)]);
  if (a.hasPage) items.push(["View on CurseForge", () => openPage(a)]);
  // No CurseForge project: the signed release fetches it from its GitHub repository.
  else if (a.hasRepository) items.push(["View on GitHub", () => openPage(a)]);
  if (isYourself(a)) items.push([a.selected ? "Don't remind me" : "Remind me", () => selectAddon(a.key, !a.selected)]);
  if (a.updatedBy) items.push(["Manage updates with Veskarn UI…", () => takeOver(a.key, after)]);
  else if (isOutside(a)) items.push(["Manage with Veskarn UI", () => enqueue({ key: a.key, command: "install_use_veskarn", args: { addon: a.key } })]);
  else if (a.onDisk && a.selected && a.hasPage) items.push(["Reinstall", () => enqueue({ key: a.key, command: "install_use_veskarn", args: { addon: a.key } })]);
  for (const id of a.able || []) {
    const name = managerName(view, id);
    if (name !== a.updatedBy) items.push([`Let ${name} manage updates`, () => setAddonUpdater(a, id, after)]);
  }
  if (a.onDisk && !(a.neededBy && a.neededBy.length)) items.push(["Uninstall…", () => uninstallDialog(a), true]);
  return items;
}

export function addonIcon(a, name) {
  if (a && a.key === OWN_KEY) return el("span", null, "icon logo");
  const address = a && iconMap()[a.key];
  if (address) {
    const img = el("img", null, "icon");
    img.alt = "";
    img.referrerPolicy = "no-referrer";
    img.src = address;
    return img;
  }
  const letters = String(name || "").replace(/[^A-Za-z0-9]/g, "").slice(0, 2).toUpperCase() || "?";
  return el("span", letters, "icon tile");
}

function toggleMenu(key, point) {
  L.openMenu = point === null ? null : { key, point };
}

function addonRow(a, view) {
  const row = el("div", null, "pick");
  row.dataset.key = a.key;
  const running = rowRunning(a.key);
  const waiting = !running && rowWaiting(a.key, a.own ? null : a, view);
  // Gone past by the run, though the view in hand was read before it got there. It reads done only
  // when the run is known to have done it; else it claims nothing until the next view says.
  const passed = !running && !waiting && rowPassed(a.key, view) && TO_DO.includes(a.own ? view.veskarn : settledStatus(a.status));
  const done = passed && rowPassedDone(a.key, view);
  const uninstalling = queue.running && queue.running.command === "install_uninstall" && queue.running.key === a.key;
  // left marker
  let box = null;
  if (a.own) {
    const lock = el("span", null, "required");
    lock.append(lineIcon("lock"));
    row.append(lock);
  } else if (a.status === "will_remove" || isOutside(a) || isYourself(a) || isRetired(a) || (a.neededBy && a.neededBy.length)) {
    row.append(el("span", null, "required"));
  } else {
    box = checkbox(`Include ${a.name}`, a.selected, (on) => selectAddon(a.key, on, box));
    box.disabled = running || waiting || passed;
    row.append(box);
    row.addEventListener("click", (ev) => {
      if (ev.target.closest("button, input, label, .menu") || box.disabled) return;
      box.checked = !box.checked;
      selectAddon(a.key, box.checked, box);
    });
  }
  if (!a.own && !a.selected && !isOutside(a)) row.classList.add("dim");
  const label = el("div", null, "lbl");
  label.append(addonIcon(a, a.name));
  const words = el("div", null, "words");
  const nameLine = el("div", null, "nm");
  put(nameLine, el("b", a.name));
  if (a.new) nameLine.append(el("span", "New", "tag"));
  if (a.beta) nameLine.append(el("span", "Beta", "tag beta"));
  words.append(nameLine, el("div", subLine(a, view), "sub"));
  if (a.profileWarning) words.append(el("div", a.profileWarning, "sub warn"));
  label.append(words);
  row.append(label);
  const acts = el("div", null, "racts");
  const status = el("div", null, "rstatus");
  if (uninstalling) {
    status.append(chip(isRetired(a) ? "Removing…" : "Uninstalling…", "act", "spinner"));
  } else if (running) {
    const installing = a.own ? view.veskarn === "missing" : settledStatus(a.status) === "missing";
    status.append(...rowProgress(a.key, installing));
  } else if (waiting) {
    if (queue.waiting.some((i) => i.key === a.key)) acts.append(button("Cancel", () => cancelWaiting(a.key), "ter sm"));
    status.append(chip("Waiting", "off", "clock"));
  } else if (passed) {
    if (done) status.append(chip(...STATUS.up_to_date));
  } else {
    const action = actionLabel(a);
    if (action === "Try again") acts.append(button(action, () => enqueue(tryAgainItem(a.key)), "sec sm"));
    else if (action) status.append(button(action, () => enqueue({ key: a.key, command: "install_one", args: { addon: a.key } }), "sec sm"));
    if (a.status === "changed_locally" || a.status === "installed_separately") {
      acts.append(button("Use Veskarn's version", () => enqueue({ key: a.key, command: "install_use_veskarn", args: { addon: a.key } }), "sec sm"));
    }
    if (isYourself(a) && (a.hasPage || a.hasRepository)) acts.append(button("Open page", () => openPage(a), "sec sm", "external-link"));
    if (isRetired(a)) status.append(button("Remove", () => uninstallDialog(a), "sec sm"));
    else if (isYourself(a) && !a.selected) status.append(chip("Not reminded", "off"));
    else if (a.updatedBy && a.status === "outside_behind") {
      status.append(button(`Update in ${a.updatedBy}`, () => openUpdater(managerId(view, a.updatedBy)), "sec sm", "external-link"));
    } else if (action !== "Update" && action !== "Install") {
      const [text, tone] = STATUS[a.status] || STATUS.installed;
      status.append(chip(text, tone));
    }
  }
  row.append(acts, status);
  const items = menuItems(a, view);
  if (uninstalling || running || waiting || passed || !items.length) {
    row.append(el("span", null, "more-ph"));
  } else {
    const open = L.openMenu && L.openMenu.key === a.key ? L.openMenu : null;
    row.append(...rowMenu(!!open, (btn) => {
      if (!btn) return toggleMenu(a.key, null);
      if (open) return toggleMenu(a.key, null);
      const r = btn.getBoundingClientRect();
      toggleMenu(a.key, { x: r.right, y: r.bottom + 4, fromRight: true });
    }, a.name, items, open ? open.point : undefined));
    row.addEventListener("contextmenu", (ev) => {
      ev.preventDefault();
      toggleMenu(a.key, { x: ev.clientX, y: ev.clientY, fromRight: false });
    });
  }
  return row;
}

// A row, and under it why its page didn't open when that is the row's.
function rowAndNote(a, view) {
  const row = addonRow(a, view);
  return L.unopened && L.unopened.key === a.key ? [row, unopenedNote(L.unopened)] : [row];
}

function header(text, count, extra, cls = "blk") {
  const h = el("div", null, cls);
  put(h, el("span", `${text} (${count})`, "label"));
  if (extra) h.append(extra);
  return h;
}

document.addEventListener("click", (ev) => {
  if (L.openMenu && !ev.target.closest(".menu, .more")) L.openMenu = null;
});
document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape" && L.openMenu) L.openMenu = null;
});

export function addonList(pack) {
  const view = currentInstallView();
  takeOrder(pack, view);
  const addons = pack.addons || [];
  const list = el("div", null, "alist");
  const yourselfRows = addons.filter(isYourself).sort((a, b) => (b.selected - a.selected) || byName(a.name, b.name));
  const retired = addons.filter(isRetired).sort(byOrder);
  const outside = addons.filter(isOutside);
  const managed = [ownRow(view), ...addons.filter(isManaged)].sort(byOrder);
  const kept = addons.filter((a) => a.updatedBy);
  if (yourselfRows.length) {
    list.append(header("Install yourself", yourselfRows.length, button("Check again", checkAgain, "ter sm", "refresh-cw")));
    for (const a of yourselfRows) list.append(...rowAndNote(a, view));
  }
  if (retired.length) {
    list.append(header("No longer in Veskarn's setup", retired.length));
    for (const a of retired) list.append(...rowAndNote(a, view));
  }
  if (outside.length || yourselfRows.length || retired.length || kept.length) {
    list.append(header("Managed by Veskarn UI", managed.filter((a) => a.status !== "will_remove").length));
  }
  if (managed.length >= 9) {
    for (const g of GROUPS) {
      const rows = managed.filter((a) => g.tones.includes(toneOf(order.status.has(a.key) ? order.status.get(a.key) : a.status)));
      if (!rows.length) continue;
      const snap = rows.map((a) => order.status.get(a.key));
      const label = snap.every((s) => s === "update_available") ? "Will update" : snap.every((s) => s === "will_remove") ? "Will remove" : g.label;
      const h = el("div", null, `grp ${g.cls}`);
      h.append(lineIcon(g.icon), el("span", `${label} · ${rows.length}`));
      list.append(h);
      for (const a of rows) list.append(...rowAndNote(a, view));
    }
  } else {
    for (const a of managed) list.append(...rowAndNote(a, view));
  }
  const managers = [];
  for (const a of kept) if (!managers.includes(a.updatedBy)) managers.push(a.updatedBy);
  for (const m of managers) {
    const rows = kept.filter((a) => a.updatedBy === m).sort(byOrder);
    list.append(header(`Updated by ${m}`, rows.length));
    for (const a of rows) list.append(...rowAndNote(a, view));
  }
  const loose = outside.filter((a) => !a.updatedBy).sort(byOrder);
  if (loose.length) {
    list.append(header("Installed outside Veskarn UI", loose.length));
    for (const a of loose) list.append(...rowAndNote(a, view));
  }
  const ticked = managed.filter((a) => !a.own && a.selected).length + 1;
  const of = managed.filter((a) => !a.own && a.status !== "will_remove").length + 1;
  const head = el("span", null, "label");
  head.textContent = "AddOns";
  const extras = [el("span", `Veskarn UI manages ${ticked} of ${of}`, "caption"), tip("Unticked AddOns are never removed, disabled or changed. Veskarn UI just leaves them alone.")];
  const c = card(head, extras, list);
  c.classList.add("included");
  // A new list starts at the top: only a list scrolled down is put back where it was (which waits
  // for its layout), so drawing the list again at the top costs no layout of its own.
  if (scroll.pack !== pack.id) scroll = { pack: pack.id, top: 0 };
  else if (scroll.top > 0) {
    const top = scroll.top;
    requestAnimationFrame(() => {
      list.scrollTop = top;
    });
  }
  list.addEventListener("scroll", () => {
    scroll = { pack: pack.id, top: list.scrollTop };
  });
  return c;
}

export function layoutLine(pack) {
  const names = (pack.addons || []).filter((a) => a.interface && !a.selected).map((a) => a.name);
  if (!names.length) return [];
  return [el("p", `Veskarn UI's layout is built on ${joinList(names)}.`, "p small")];
}

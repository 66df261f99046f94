// The Settings tab: General, Updates, AddOns, Games, Account and About.
import { el, put, button, card, infoBar, avatar, lineIcon, dialog, shortDate, clockTime, sameDay, settingRow, toggleSwitch } from "./blocks.js";
import { S, part, actionDone } from "./store.js";
import { gamesSection } from "./games.js";
import { loadGames } from "./installations.js";
import { updaters, loadUpdaters, updaterIcon, chooseUpdaterForAll, setAddonUpdater, takeOver, managerName } from "./updaters.js";
import { addonIcon } from "./list.js";
import { releaseRow, releasedNotice, clearReleased, readAppRelease } from "./release.js";
import { markSvg } from "./mark.js";
import { SITE_NAME, FREE_SITE_NAME } from "./signin.js";

const SECTIONS = [
  ["general", "General", "sliders-horizontal"],
  ["updates", "Updates", "refresh-cw"],
  ["addons", "AddOns", "puzzle"],
  ["games", "Games", "gamepad-2"],
  ["account", "Account", "user"],
  ["about", "About", "info"],
];

// section: the one shown; menu: the open drop-down or row menu; copied: "Copy details" just copied.
const T = part("settings", { section: "general", menu: null, copied: false });

export const settingsSection = () => T.section;
export const loadLicences = () => import("./licences.js").then((m) => m.default);

export async function selectSection(id, admin) {
  T.section = id || T.section;
  T.menu = null;
  S.settingsError = null;
  clearReleased();
  if (T.section === "games") loadGames(true);
  else if (T.section === "addons") loadUpdaters();
  else if (T.section === "updates" && admin) readAppRelease();
}

document.addEventListener("click", (ev) => {
  if (T.menu !== null && !ev.target.closest(".smenu, .dd, .more")) T.menu = null;
});
// Escape closes an open drop-down or row menu, as it closes every other menu.
document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape" && T.menu !== null) T.menu = null;
});

const note = (text) => put(el("p", null, "snote"), lineIcon("info"), el("span", text));
const plainCard = (...rows) => put(el("div", null, "card"), rows);

export function ageText(t) {
  const m = Math.floor((Date.now() - t) / 60000);
  if (m < 1) return "just now";
  if (m === 1) return "1 minute ago";
  if (m < 60) return `${m} minutes ago`;
  return `${sameDay(t, Date.now()) ? "today" : shortDate(t)} at ${clockTime(t)}`;
}

function appStatus(ctx) {
  const u = ctx.update || {};
  const parts = [`Version ${ctx.version}`];
  const mac = document.documentElement.dataset.platform === "macos";
  if (ctx.checking) parts.push("Checking…");
  else if (u.ready) parts.push(`Version ${u.ready} is ready`);
  else if (u.protected) parts.push(`Version ${u.protected} is out: ${mac ? "move Veskarn UI to your Applications folder" : "reinstall Veskarn UI"} to get it`);
  else if (u.last === "up_to_date") parts.push("Up to date");
  else if (u.last === "unreachable") parts.push("Couldn't check");
  else if (u.last === "not_trusted") parts.push("The update couldn't be verified");
  if (!ctx.checking && u.checkedAt != null) parts.push(`Checked ${ageText(u.checkedAt)}`);
  return parts.join(" · ");
}

function general(ctx) {
  const group = el("div", null, "sopts");
  group.setAttribute("role", "radiogroup");
  group.setAttribute("aria-label", "When I close Veskarn UI");
  for (const [choice, title, text] of [
    ["keep", "Keep running", ctx.tray
      ? "Veskarn UI stays in the notification area, so installs and updates can finish. Quit it from there."
      // Without a tray host the back end minimises the window instead of hiding it.
      : "This desktop has no notification area, so Veskarn UI is minimised instead, and installs and updates can finish."],
    ["quit", "Quit", "Closing the window quits Veskarn UI. An install that's running finishes first."],
  ]) {
    const b = button(null, () => ctx.setOnClose(choice), "sopt");
    b.setAttribute("role", "radio");
    b.setAttribute("aria-checked", String(ctx.onClose === choice));
    const words = put(el("span", null, "tx"), el("b", title), el("small", text));
    put(b, el("span", null, "dot"), words);
    group.append(b);
  }
  return [card("When I close Veskarn UI", null, group)];
}

function updates(ctx) {
  const out = [];
  const released = releasedNotice();
  if (released) out.push(released);
  const u = ctx.update || {};
  const appButton = u.ready
    ? button("Restart to update", ctx.restart, "pri sm", "refresh-cw")
    : button("Check for updates", ctx.check, "sec sm", "refresh-cw");
  appButton.disabled = ctx.checking;
  const rows = [settingRow("Veskarn UI", appStatus(ctx), appButton)];
  if (ctx.state === "admin") {
    const r = releaseRow();
    if (r) rows.push(r);
  }
  rows.push(settingRow("Update automatically", ctx.tray
    ? "Installs app updates while Veskarn UI is closed to the notification area, and it stays there. Otherwise a new version waits, with a dot on the app's icon, until you restart or open the app."
    // Without a tray host a closed window is minimised, not hidden: a new version waits for a restart.
    : "This desktop has no notification area, so a new version waits, with a dot on the app's icon, until you restart the app.",
    toggleSwitch(ctx.appAutoUpdate, "Update automatically", ctx.setAppAutoUpdate)));
  out.push(card("App", null, ...rows));
  const release = ctx.install && ctx.install.release;
  let setup = "Not read yet";
  if (release) {
    setup = [`Release ${release.number}`, release.publishedAt != null ? `Published ${shortDate(release.publishedAt)}` : "", ctx.beta ? "Beta setup release" : ""].filter(Boolean).join(" · ");
  }
  out.push(card("Your setup", null,
    settingRow("Setup", setup),
    settingRow("Get beta setup releases", "Get new setup releases before everyone else. These releases may still have issues. This doesn't affect app updates.",
      toggleSwitch(ctx.beta, "Get beta setup releases", ctx.setBeta)),
    settingRow("Install setup updates automatically", "Installs setup and AddOn updates while Veskarn UI is running. First-time installs still need your click.",
      toggleSwitch(ctx.autoUpdate, "Install setup updates automatically", ctx.setAutoUpdate))));
  return out;
}

const after = actionDone;

function updaterReason(a, view) {
  const site = (id) => {
    const u = (view.updaters || []).find((x) => x.id === id);
    return u ? u.site : "";
  };
  if (a.able && a.able.length) {
    const sites = [];
    for (const id of a.able) if (!sites.includes(site(id))) sites.push(site(id));
    return `Has a ${sites.join(" and a ")} project`;
  }
  if (!a.onDisk) return "Not installed yet: Veskarn UI installs it first";
  const confirmed = (view.updaters || []).filter((u) => u.confirmed);
  if (confirmed.length) {
    const sites = [];
    for (const u of confirmed) if (!sites.includes(u.site)) sites.push(u.site);
    return `Not on ${sites.join(" or ")}: Veskarn UI keeps it`;
  }
  return `${(view.updaters || []).map((u) => u.name).join(" and ")} can't update AddOns it didn't install yet: Veskarn UI keeps it`;
}

function logoTile(cls) {
  const e = el("span", null, cls);
  e.append(markSvg());
  return e;
}

function updaterDropdown(a) {
  const options = (updaters.view && updaters.view.options) || [];
  const current = options.find((o) => o.name === a.updatedBy) || null;
  const open = T.menu === a.key;
  const b = el("button", null, "dd");
  b.type = "button";
  b.setAttribute("aria-haspopup", "menu");
  b.setAttribute("aria-expanded", String(open));
  b.setAttribute("aria-label", `Who updates ${a.name}`);
  b.disabled = updaters.takingOver;
  put(b, current ? updaterIcon(current, "appi") : logoTile("appi"), el("span", current ? current.name : "Veskarn UI"), el("span", "▾", "caret"));
  b.addEventListener("click", (ev) => {
    ev.stopPropagation();
    T.menu = open ? null : a.key;
  });
  const kids = [b];
  if (open) {
    const menu = el("div", null, "menu smenu");
    menu.setAttribute("role", "menu");
    const currentId = current ? current.id : "veskarn";
    for (const id of ["veskarn", ...(a.able || [])]) {
      const name = id === "veskarn" ? "Veskarn UI" : managerName(id);
      const on = id === currentId;
      const item = button(on ? `${name} ✓` : name, async () => {
        T.menu = null;
        if (on) return;
        if (id === "veskarn") await takeOver(a.key, after);
        else await setAddonUpdater(a, id, after);
      }, "item");
      item.setAttribute("role", "menuitemradio");
      item.setAttribute("aria-checked", String(on));
      item.dataset.who = id;
      menu.append(item);
    }
    kids.push(menu);
  }
  return put(el("div", null, "ddwrap"), kids);
}

function addonsSection(ctx) {
  const v = updaters.view;
  if (!v || !v.options || !v.options.length) {
    return [plainCard(settingRow("Who updates third-party AddOns", "No AddOn manager was found on this PC, so Veskarn UI updates them."))];
  }
  const out = [];
  const chosenName = v.chosen === "veskarn" || !v.options.some((o) => o.id === v.chosen) ? "Veskarn UI" : managerName(v.chosen);
  const seg = el("div", null, "seg");
  seg.setAttribute("role", "radiogroup");
  seg.setAttribute("aria-label", "Set all AddOns to");
  for (const o of [null, ...v.options]) {
    const id = o ? o.id : "veskarn";
    const on = !v.mixed && id === v.chosen;
    const b = button(null, () => chooseUpdaterForAll(id, after), on ? "on" : "");
    b.append(o ? updaterIcon(o, "appi") : logoTile("appi"), el("span", o ? o.name : "Veskarn UI"));
    b.dataset.who = id;
    b.setAttribute("role", "radio");
    b.setAttribute("aria-checked", String(on));
    b.disabled = updaters.takingOver;
    seg.append(b);
  }
  const row = settingRow("Set all AddOns to", `AddOns added later: ${chosenName}`, seg);
  row.classList.add("setall");
  if (v.mixed) row.querySelector(".st b").append(" ", el("span", "Mixed", "tag mixed"));
  out.push(plainCard(row));
  const view = ctx.install;
  if (view && view.pack) {
    const listed = (view.pack.addons || []).filter((a) => a.selected && a.status !== "will_remove" && !a.key.startsWith("retired:"));
    const rows = listed.map((a) => {
      const r = el("div", null, "pick");
      r.dataset.key = a.key;
      const outside = (!a.able || !a.able.length) && ["installed_outside", "outside_current", "outside_behind"].includes(a.status);
      const words = put(el("div", null, "words"), el("div", null, "nm"), el("div", outside ? "Installed outside Veskarn UI: Update leaves it as it is" : updaterReason(a, view), "sub"));
      words.firstChild.append(el("b", a.name));
      put(r, put(el("div", null, "lbl"), addonIcon(a, a.name), words));
      if (!outside) {
        if (a.able && a.able.length) r.append(updaterDropdown(a));
        else r.append(put(el("span", null, "dd fixed"), logoTile("appi"), el("span", "Veskarn UI")));
      }
      return r;
    });
    out.push(card("Each AddOn", el("span", `${ctx.game} · ${listed.length} AddOns`, "count caption"), ...rows));
  }
  out.push(note("Veskarn UI always keeps its own AddOns and your UI setup. Moving an AddOn to another app changes no files; moving one back is checked and asked first, with a backup."));
  return out;
}

function account(ctx) {
  const roles = { admin: ["Admin", "Admin access, with the Creator"], supporter: ["Supporter", "Supporter access"] };
  const role = roles[ctx.state];
  const line = el("div", null, "acct");
  const name = el("div", null, "who-t");
  const top = put(el("div"), el("b", ctx.name));
  if (role) top.append(el("span", role[0], "badge"));
  put(name, top, el("small", `Signed in with ${SITE_NAME}${role ? ` · ${role[1]}` : ""}`));
  put(line, avatar(ctx.name, ctx.avatar, "avatar"), name, button(`Manage on ${SITE_NAME}`, () => ctx.openLink("connected_apps"), "sec sm", "external-link"));
  return [plainCard(line, settingRow("Sign out", "Signs out of Veskarn UI on this PC. Your AddOns and your setup stay installed.",
    button("Sign out", ctx.signOut, "sec sm", "log-out")))];
}

export function supportDetails(ctx) {
  const release = ctx.install && ctx.install.release;
  return [
    `Veskarn UI ${ctx.version}`,
    `Game: ${ctx.game}`,
    release ? `Setup release ${release.number}${ctx.beta ? " (beta)" : ""}` : "Setup release: none read",
  ].join("\n");
}

async function copyDetails(ctx) {
  try {
    await navigator.clipboard.writeText(supportDetails(ctx));
    T.copied = true;
    setTimeout(() => {
      T.copied = false;
    }, 2500);
  } catch {
    S.settingsError = "Couldn't copy. Try again.";
  }
}

async function showLicences() {
  let text;
  try {
    text = await loadLicences();
  } catch {
    return;
  }
  const block = el("pre", text, "licences");
  block.tabIndex = 0;
  let close;
  const ok = button("Close", () => close(), "pri");
  close = dialog("Open-source licences", [block], [ok], ok);
}

function about(ctx) {
  const line = el("div", null, "acct");
  put(line, logoTile("avatar logo"), put(el("div", null, "who-t"), el("b", "Veskarn UI"), el("small", `Version ${ctx.version} · Veskarn's World of Warcraft interface, in one click`)),
    button(FREE_SITE_NAME, () => ctx.openLink("free_site"), "sec sm", "external-link"));
  return [plainCard(line,
    settingRow("Open-source licences", "The fonts (SIL Open Font License), the icons (Lucide, ISC and MIT) and the libraries the app is built with.",
      button("View licences", showLicences, "sec sm")),
    settingRow("Copy details for support", "The app's version, the game in use and the setup's release, to paste in a message to Veskarn. No account, name, path or file names.",
      button(T.copied ? "Copied" : "Copy", () => copyDetails(ctx), "sec sm", T.copied ? "check" : "copy")))];
}

export function settingsScreen(ctx) {
  const nav = el("nav", null, "snav");
  nav.setAttribute("aria-label", "Settings");
  nav.append(el("p", "Settings", "stitle"));
  for (const [id, title, icon] of SECTIONS) {
    const b = button(title, () => selectSection(id, ctx.state === "admin"), id === T.section ? "on" : "", icon);
    if (id === T.section) b.setAttribute("aria-current", "page");
    nav.append(b);
  }
  const pane = el("section", null, "spane");
  pane.dataset.section = T.section;
  const title = SECTIONS.find((s) => s[0] === T.section);
  if (T.section !== "games") pane.append(el("h2", title ? title[1] : "", "h"));
  const build = { general, updates, addons: addonsSection, games: gamesSection, account, about }[T.section] || general;
  put(pane, build(ctx));
  const body = [nav, pane];
  if (S.settingsError) body.push(infoBar("warn", [S.settingsError], null, "triangle-alert"));
  return { body, settings: true };
}

// Who updates the add-ons: the first-run question, the choice for all or one, take-over, opening another manager.
import { invoke, refusalOf, el, put, button, dialog, pushNotice, joinList, spinner, bold } from "./blocks.js";
import { part, systemWords } from "./store.js";
import { markSvg } from "./mark.js";
import { currentInstallView, setCurrentView } from "./installview.js";
import { noteTakenOver } from "./queue.js";

// asked: the first-run question was shown this session.
export const updaters = part("updaters", { view: null, read: false, takingOver: false, asked: false });

const HINTS = {
  curseforge: "Click Refresh in CurseForge to see them.",
  wowup: "Click Re-Scan in WowUp to see them.",
  wowup_cf: "Click Re-Scan in WowUp-CF to see them.",
  wago: "Open Wago to see them.",
};

export function managerName(id) {
  if (id === "veskarn") return "Veskarn UI";
  const o = updaters.view && (updaters.view.options || []).find((x) => x.id === id);
  return o ? o.name : id;
}

// sent: the addon_updates_state call when it went out already (at start, ahead of its turn).
export async function loadUpdaters(sent = null) {
  try {
    updaters.view = await (sent || invoke("addon_updates_state"));
    updaters.read = true;
  } catch {}
  return updaters.view;
}

export function updaterIcon(option, cls = "apptile") {
  const e = el("span", null, cls);
  if (!option) e.append(markSvg());
  else if (option.icon) {
    const img = el("img");
    img.alt = "";
    img.referrerPolicy = "no-referrer";
    img.src = option.icon;
    e.append(img);
  } else e.textContent = String(option.name || "?").charAt(0).toUpperCase();
  return e;
}

export function offerUpdaterChoice(after) {
  const v = updaters.view;
  if (!v || !v.ask || updaters.asked) return;
  updaters.asked = true;
  let picked = null;
  let chosen = false;
  const group = el("div", null, "choices");
  group.setAttribute("role", "radiogroup");
  const options = [
    { id: "veskarn", name: "Veskarn UI", line: "Installs and updates the pack's AddOns for you.", option: null },
    ...(v.options || []).map((o) => ({ id: o.id, name: o.name, line: `Veskarn UI installs what's missing once. ${o.name} updates the AddOns it has after that.`, option: o })),
  ];
  const go = button("Continue", async () => {
    chosen = true;
    close();
    await chooseUpdaterForAll(picked, after);
  }, "pri");
  go.disabled = true;
  const buttons = options.map((o) => {
    const b = el("button", null, "opt");
    b.type = "button";
    b.setAttribute("role", "radio");
    b.setAttribute("aria-checked", "false");
    const tx = el("span", null, "tx");
    put(tx, bold(o.name), el("span", o.line));
    put(b, el("span", null, "rd"), updaterIcon(o.option), tx);
    b.addEventListener("click", () => {
      picked = o.id;
      for (const x of buttons) x.setAttribute("aria-checked", String(x === b));
      go.disabled = false;
    });
    return b;
  });
  group.append(...buttons);
  const close = dialog("How do you want to keep your AddOns updated?", [
    el("p", "Veskarn UI always keeps its setup current: profiles, Edit Mode, the Cooldown Manager. This is only about the AddOns' own files."),
    group,
    el("p", "You can change this anytime in Settings, under AddOns.", "p small"),
  ], [go], buttons[0], false, () => {
    if (chosen) return;
    invoke("addon_updates_dismiss").then((answer) => {
      updaters.view = answer;
    }, () => {});
  });
}

function managerSentence(who, which, count) {
  const name = managerName(who);
  const all = which === "all";
  if (count === 0) {
    return `${name} can't update ${all ? "these AddOns" : which} yet, so Veskarn UI keeps ${all ? "them" : "it"}. Nothing was changed.`;
  }
  const what = all ? (count === 1 ? "1 AddOn" : `${count} AddOns`) : which;
  let hint = HINTS[who] || "";
  if (!all) hint = hint.replace("see them", "see it");
  return `${name} now updates ${what}. Nothing was changed. ${hint}`.trimEnd();
}

export async function chooseUpdaterForAll(who, after) {
  const v = updaters.view;
  if (who === "veskarn" && v && v.handed > 0) return takeOver("*", after);
  try {
    const answer = await invoke("addon_updates_choose", { who });
    updaters.view = answer;
    if (who !== "veskarn") pushNotice("ok", managerSentence(who, "all", answer ? answer.handed : 0));
  } catch (err) {
    pushNotice("warn", refusalOf(err).message);
  }
  if (after) await after();
}

export async function setAddonUpdater(addon, who, after) {
  try {
    updaters.view = await invoke("addon_set", { addon: addon.key, who });
    pushNotice("ok", managerSentence(who, addon.name, 1));
  } catch (err) {
    pushNotice("warn", refusalOf(err).message);
  }
  if (after) await after();
}

export function openUpdater(who) {
  return invoke("addon_updates_open", { who }).catch(() => {});
}

const REASONS = {
  in_use: "another program has its files open",
  // The system that refused, in its own words (the back end's table, through app_info).
  get denied() {
    return systemWords().deniedReason;
  },
  disk_full: "there isn't enough free space",
  read_only: "the drive is read-only",
  missing: "the AddOns folder wasn't found",
  link: "its folder is a link to another place",
};

function reasonOf(f) {
  if (f.status === "couldnt_download") return "it couldn't be downloaded";
  if (f.status === "couldnt_verify") return "it couldn't be verified";
  if (!f.failure) return "an unknown reason";
  return REASONS[f.failure.cause] || `an unknown reason, code W-${f.failure.code}`;
}

// The rows a take-over left undone, by key: the one asked for, or among every row another manager
// updated (what "*" takes) those the answer names.
function failedKeys(view, key, answer) {
  const names = ((answer && answer.failed) || []).map((f) => f.name);
  if (!names.length) return [];
  if (key !== "*") return [key];
  const rows = (view && view.pack && view.pack.addons) || [];
  return rows.filter((a) => a.updatedBy && names.includes(a.name)).map((a) => a.key);
}

function resultNotice(answer, label) {
  const failed = (answer && answer.failed) || [];
  const done = (answer && answer.done) || 0;
  const what = label && !failed.length ? label : done === 1 ? "1 AddOn" : `${done} AddOns`;
  const doneText = done ? `Veskarn UI now updates ${what}.` : "";
  if (!failed.length) {
    pushNotice("ok", doneText);
    return;
  }
  const list = joinList(failed.map((f) => `${f.name} (${reasonOf(f)})`));
  pushNotice("warn", `${doneText} ${list} couldn't be taken over. Try again from its row.`.trim());
}

export async function takeOver(key, after) {
  let plan;
  try {
    plan = await invoke("addon_takeover_plan", { addon: key });
  } catch (err) {
    pushNotice("warn", refusalOf(err).message);
    return;
  }
  const one = plan.count === 1;
  const label = one ? plan.name || "1 AddOn" : null;
  const title = `Let Veskarn UI update ${label || `${plan.count} AddOns`}?`;
  let text;
  if (one) text = plan.current !== 0 ? "It's already the right version and is kept as is." : "It will be replaced with Veskarn UI's version, after a backup.";
  else {
    const parts = [];
    if (plan.current === plan.count) parts.push(`All ${plan.count} are already the right version and are kept as is.`);
    else if (plan.current !== 0) {
      const be = plan.current > 1 ? "are" : "is";
      parts.push(`${plan.current} ${be} already the right version and ${be} kept as is.`);
    }
    if (plan.replaced === plan.count) parts.push(`All ${plan.count} will be replaced with Veskarn UI's version, after a backup.`);
    else if (plan.replaced !== 0) parts.push(`${plan.replaced} will be replaced with Veskarn UI's version, after a backup.`);
    text = parts.join(" ");
  }
  const by = plan.by || [];
  const it = one ? "it" : "them";
  const small = `${joinList(by)} will still list ${it}: ignore ${by.length === 1 ? "its" : "their"} updates for ${one ? "it" : "these"}, or both apps will update ${it}.`;
  let close;
  const cancel = button("Cancel", () => close(), "sec");
  const go = el("button", null, "pri");
  go.type = "button";
  go.append(el("span", "Take over updates"));
  go.addEventListener("click", async () => {
    updaters.takingOver = true;
    go.disabled = true;
    cancel.disabled = true;
    go.replaceChildren(spinner(), el("span", "Taking over…"));
    const view = currentInstallView();
    try {
      const answer = await invoke("addon_take_over", { addon: key });
      if (answer) setCurrentView(answer.install);
      resultNotice(answer, label);
      if (view) noteTakenOver(failedKeys(view, key, answer), view.game);
    } catch (err) {
      pushNotice("bad", refusalOf(err).message);
    }
    updaters.takingOver = false;
    close();
    await loadUpdaters();
    if (after) await after();
  });
  close = dialog(title, [el("p", text), el("p", small, "p small")], [cancel, go], go);
}

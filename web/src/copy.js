// Copying WoW settings from one account to another, and its one-step undo.
import { invoke, refusalOf, el, put, button, dialog, lineIcon, plural, joinList, whenText } from "./blocks.js";
import { S } from "./store.js";
import { setInstallationList } from "./installations.js";

const PARTS = [
  ["keybinds", "Keybinds", "The account's key bindings."],
  ["graphics", "Graphics & sound", "Quality, view distance, shadows, window size and volumes. Never your sign-in, account or language settings."],
  ["options", "Game options", "Interface and game options, such as auto loot. Not yet confirmed on Forever."],
];
const WORDS = { keybinds: "keybinds", graphics: "graphics & sound", options: "game options" };

function summary(account) {
  const saved = [];
  if (account.keybinds) saved.push("keybinds");
  if (account.options) saved.push("game options");
  return `${plural(account.characters, "character")} · ${saved.length ? `${joinList(saved)} saved` : "nothing saved yet"}`;
}

function choiceRow(type, group, label, sub, checked, enabled, onChoose) {
  const row = el("label", null, enabled ? "scan-row" : "scan-row off");
  const input = el("input");
  input.type = type;
  input.name = group;
  input.checked = checked && enabled;
  input.disabled = !enabled;
  input.addEventListener("change", () => onChoose(input.checked));
  put(row, input, put(el("span", null, "nb"), el("span", label, "name"), el("small", sub)));
  return row;
}

function messageBox(title, text) {
  let close;
  const ok = button("OK", () => close(), "pri");
  close = dialog(title, [el("p", text)], [ok], ok);
}

export async function copySettingsDialog(game) {
  let state;
  try {
    state = await invoke("settings_copy_state", { flavor: game.id });
  } catch (err) {
    S.settingsError = refusalOf(err).message;
    return;
  }
  const title = `Copy settings into WoW ${game.name}`;
  const accounts = state.accounts || [];
  if (!accounts.length) {
    messageBox(title, `Start World of Warcraft: ${game.name} once and reach the character screen, then come back.`);
    return;
  }
  let target = accounts[0].name;
  const candidates = [];
  for (const source of state.sources || []) for (const account of source.accounts || []) candidates.push({ source, account });
  const eligible = () => candidates.filter((c) => !(c.source.id === game.id && c.account.name === target));
  if (!eligible().length) {
    messageBox(title, "No other account has settings to copy yet.");
    return;
  }
  let from = eligible().find((c) => c.source.id !== game.id && c.account.keybinds) || eligible()[0];
  const chosen = new Set(["keybinds", "graphics"]);
  let error = "";
  const available = (id) => {
    if (id === "keybinds") return !!from.account.keybinds;
    if (id === "options") return !!from.account.options;
    return !!from.source.graphics && !!state.graphics && from.source.id !== game.id;
  };
  const toSend = () => PARTS.map((p) => p[0]).filter((id) => chosen.has(id) && available(id));
  const body = el("div", null, "copyset");
  const go = button("Copy settings", async () => {
    error = "";
    rebuild();
    try {
      setInstallationList(await invoke("settings_copy", { flavor: game.id, from: from.source.id, fromAccount: from.account.name, account: target, parts: toSend() }));
      close();
    } catch (err) {
      error = refusalOf(err).message;
      rebuild();
    }
  }, "pri");
  function rebuild() {
    if (!eligible().includes(from)) from = eligible()[0];
    const targetAccount = accounts.find((a) => a.name === target);
    const fromBlock = put(el("div", null, "scan"), eligible().map((c) => choiceRow("radio", "copy-from",
      `WoW ${c.source.name} · ${c.account.label}`, summary(c.account), c === from, true, () => {
        from = c;
        rebuild();
      })));
    const intoBlock = put(el("div", null, "scan"), accounts.map((a) => choiceRow("radio", "copy-into", a.label, summary(a), a.name === target, true, () => {
      target = a.name;
      rebuild();
    })));
    const partBlock = put(el("div", null, "scan"), PARTS.map(([id, name, text]) => choiceRow("checkbox", `copy-${id}`, name,
      available(id) ? text : "Not saved in the account you copy from.", chosen.has(id), available(id), (on) => {
        if (on) chosen.add(id);
        else chosen.delete(id);
        rebuild();
      })));
    body.replaceChildren(
      el("h3", "Copy from"), fromBlock,
      el("h3", `Into WoW ${game.name}`), intoBlock,
      el("h3", "What to copy"), partBlock,
      el("p", `This replaces those settings on ${targetAccount ? targetAccount.label : ""} in WoW ${game.name}. Keybinds and game options are saved to Blizzard when you enter the world, so Undo only fully works before that. Keys bound to AddOns or macros that aren't in WoW ${game.name} stay empty.`, "p small"),
      ...(state.running ? [el("p", "Close World of Warcraft to copy settings.", "p small warn")] : []),
      el("p", error, "p small warn"),
    );
    go.disabled = !!state.running || !toSend().length;
  }
  rebuild();
  const cancel = button("Cancel", () => close(), "sec");
  const close = dialog(title, [body], [cancel, go], cancel);
  document.querySelector(".modal:last-of-type .mbox")?.classList.add("copybox");
}

export function copiedBadge(game, copied) {
  const badge = el("div", null, "bk cp");
  const words = (copied.parts || []).map((p) => WORDS[p] || p);
  const parts = joinList(words);
  // Its own bubble rather than the system's tooltip, which outlives the badge after an Undo.
  const bubble = el("span", `${parts.charAt(0).toUpperCase()}${parts.slice(1)} · ${copied.fromAccount} → ${copied.account}`, "bubble");
  bubble.setAttribute("role", "tooltip");
  const undo = button("Undo", () => undoCopy(game), "ter sm", "rotate-ccw");
  undo.setAttribute("aria-label", `Undo the settings copy into ${game.name}`);
  put(badge, lineIcon("copy"), el("span", `Settings copied from ${copied.from} · ${whenText(copied.at)}`), undo, bubble);
  return badge;
}

export async function undoCopy(game) {
  try {
    setInstallationList(await invoke("settings_copy_undo", { flavor: game.id }));
  } catch (err) {
    S.settingsError = refusalOf(err).message;
  }
}

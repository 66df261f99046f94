// The Creator tab (admins): captures, the saved pack against the releases, publishing and channels,
// the content cards and the "Needs you" card.
import { invoke, refusalOf, el, put, button, pageHead, infoBar, card, chip, disclosure, shortDate, whenText, rowMenu, lineIcon } from "./blocks.js";
import { part } from "./store.js";
import { installTab } from "./install.js";
import { currentInstallView } from "./installview.js";
import { creatorToolsEntry } from "./queue.js";

const c = part("creator", {
  view: null,
  loadError: null,
  loading: false,
  sectionsRead: false,
  chosen: 0,
  lastAutoSave: null,
  publishing: null,
  publishRefusal: null,
  confirm: null, // {kind: "release" | "back", number}
  appOnly: null,
  channelError: null,
  earlierOpen: false,
  // content and links
  menu: null,
  linkFor: null,
  linkText: "",
  linkError: null,
  profileForm: null, // {addon, name (the add-on's name), replacing}
  profileName: "",
  importText: "",
  editError: null,
  removal: null,
});

export const currentCreator = () => c.view;

const REVIEW = ["number_taken", "earlier_publish_completed"];
const WARN_CODES = ["number_taken", "earlier_publish_completed", "publish_in_progress", "release_too_large", "revisions_out_of_order", "publish_refused"];

function changesPack(capture) {
  const ch = capture && capture.changes;
  if (!ch) return false;
  if (ch.first || ch.profile || ch.editMode || ch.modules || ch.macros || ch.retired) return true;
  return ["addonsAdded", "addonsRemoved", "addonsLatest", "cooldownsAdded", "cooldownsChanged", "cooldownsRemoved"].some((k) => (ch[k] || []).length > 0);
}

const LISTS = ["addons", "cooldowns", "profiles", "editMode", "modules", "macros", "retired"];
const differs = (content) => !!content && LISTS.some((k) => (content[k] || []).some((i) => i.mark));

const chosenCapture = () => (c.view && c.view.captures ? c.view.captures[c.chosen] : undefined);

async function autoSave(view) {
  const cap = view.captures ? view.captures[c.chosen] : undefined;
  if (!cap || !cap.content || !view.publish || !view.publish.newest) return false;
  if (cap.capturedAt === c.lastAutoSave || !changesPack(cap) || differs(cap.content)) return false;
  c.lastAutoSave = cap.capturedAt;
  try {
    await invoke("creator_save_pack", { capture: c.chosen });
    return true;
  } catch {
    return false;
  }
}

export async function loadCreator(forced = false) {
  if (c.loading && !forced) return c.view;
  c.loading = true;
  try {
    if (!c.sectionsRead) {
      c.sectionsRead = true;
      let open = {};
      try {
        open = (await invoke("sections_open")) || {};
      } catch {}
      c.earlierOpen = open.earlierReleases === true;
    }
    if (!c.view || c.view.pending || !(c.view.captures || []).length) {
      c.view = await invoke("creator_local");
      c.loadError = null;
    }
    let view = await invoke("creator_state");
    c.view = view;
    c.loadError = null;
    if (await autoSave(view)) c.view = await invoke("creator_state");
  } catch (err) {
    c.loadError = refusalOf(err).message;
  } finally {
    c.loading = false;
  }
  return c.view;
}

const reload = () => loadCreator().catch(() => {});

async function publishRelease(saveFirst, number) {
  if (c.publishing !== null) return;
  c.publishing = number;
  c.publishRefusal = null;
  try {
    if (saveFirst) await invoke("creator_save_pack", { capture: c.chosen });
    await invoke("creator_publish", { number });
  } catch (err) {
    c.publishRefusal = refusalOf(err);
  }
  c.publishing = null;
  await loadCreator(true).catch(() => {});
}

function askRelease(number) {
  c.confirm = { kind: "release", number };
  c.appOnly = null;
  invoke("app_release_state").then((a) => {
    c.appOnly = a && a.here ? a.version : null;
  }, () => {});
}

async function makeStable(number) {
  try {
    await invoke("creator_make_stable", { release: number });
    c.confirm = null;
    c.channelError = null;
    c.earlierOpen = false;
    invoke("section_remember", { section: "earlierReleases", open: false }).catch(() => {});
  } catch (err) {
    c.channelError = refusalOf(err).message;
  }
  await reload();
}

function cancelConfirm() {
  c.confirm = null;
  c.channelError = null;
}

export function confirmBox(question, label, action, cancel) {
  return put(el("div", null, "confirm"), el("p", question),
    put(el("div", null, "acts"), button(label, action, "pri sm", "check"), button("Cancel", cancel, "sec sm")));
}

function earlierVersions(pub) {
  if (!pub.earlier || !pub.earlier.length) return [];
  return disclosure("Earlier versions", c.earlierOpen, () => {
    c.earlierOpen = !c.earlierOpen;
    invoke("section_remember", { section: "earlierReleases", open: c.earlierOpen }).catch(() => {});
  }, () => {
    const list = el("div", null, "earlier");
    for (const r of pub.earlier) {
      if (c.confirm && c.confirm.kind === "back" && c.confirm.number === r.number) {
        list.append(confirmBox(`Go back to Version ${r.number}? Supporters see it as an update in their app.`, "Go back", () => makeStable(r.number), cancelConfirm));
        continue;
      }
      const row = el("div", null, "r");
      put(row, el("span", r.publishedAt != null ? `Version ${r.number} · ${shortDate(r.publishedAt)}` : `Version ${r.number}`, "name"),
        button("Go back to this version", () => {
          c.confirm = { kind: "back", number: r.number };
        }, "ter sm", "rotate-ccw"));
      list.append(row);
    }
    return list;
  });
}

function captureChooser(captures) {
  const box = el("div", null, "choose");
  box.append(el("p", "Captures were found in more than one account. Choose one:", "p small"));
  captures.forEach((cap, i) => {
    const label = el("label");
    const radio = el("input");
    radio.type = "radio";
    radio.name = "capture";
    radio.checked = i === c.chosen;
    radio.addEventListener("change", () => {
      c.chosen = i;
    });
    put(label, radio, ` ${cap.character}, ${cap.realm}, ${whenText(cap.capturedAt)}`);
    box.append(label);
  });
  return box;
}

// `app` is the page's controller, passed on to the Install tab's screen shown in its place.
export function creatorScreen(app) {
  const v = c.view;
  if (!v) {
    return c.loadError ? { body: [pageHead("warn", "triangle-alert", c.loadError)], center: true } : { body: [], center: true };
  }
  if (!v.found) return installTab(app);
  const captures = v.captures || [];
  if (c.chosen >= captures.length) c.chosen = 0;
  const cap = captures[c.chosen];
  if (!cap && v.savedAt == null) {
    const heads = {
      no_edit_mode: ["warn", "triangle-alert", "The capture has no Edit Mode layout", "In game, type /vskc, open Edit Mode, pick your layout and Save, then Store."],
      unreadable: ["warn", "triangle-alert", "The capture can't be read", "In game, type /vskc, then Save and Store again. If it stays, update Veskarn Creator."],
    };
    if (v.unreadable === null || v.unreadable === undefined) {
      // The add-on that answers /vskc may not be installed yet: offer it here, as the Install tab does.
      const view = currentInstallView();
      const tools = view && view.tools && view.tools !== "up_to_date" ? creatorToolsEntry(view) : null;
      const head = pageHead("off", "gamepad-2", "No capture yet", "In game, type /vskc, then Save and Store. It shows up here.", tools ? tools.button : null);
      return { body: tools ? [head, el("p", tools.line, "p small")] : [head], center: true };
    }
    return { body: [pageHead(...(heads[v.unreadable] || heads.unreadable))], center: true };
  }
  const extras = [];
  if (v.unchecked) extras.push(infoBar("warn", ["Couldn't check AddOns with CurseForge. Try again."]));
  if (captures.length > 1) extras.push(captureChooser(captures));
  const pub = v.publish;
  if (!pub || pub.unreachable) {
    let head;
    if (!pub && v.pending) {
      const b = button("Publish", () => {}, "pri", "upload");
      b.disabled = true;
      head = pageHead("brand", "upload", "Ready to publish", null, b);
    } else head = pageHead("warn", "triangle-alert", "Publishing isn't available right now", "Veskarn UI can't connect. Try again later.");
    const content = cap && cap.content;
    return { body: [head, ...extras, ...(content ? contentCards(content, cap) : [])], center: !content };
  }
  const saveFirst = !!cap && changesPack(cap);
  const shown = (saveFirst && cap.content) || pub.content || (cap && cap.content) || null;
  const waitingBeta = pub.beta && (!pub.stable || pub.beta.number !== pub.stable.number) ? pub.beta : null;
  const body = [];
  if (c.publishing !== null) {
    body.push(pageHead("act", "spinner", `Publishing Version ${c.publishing}…`, "Keep this window open until it's done."));
  } else if (c.publishRefusal) {
    const review = REVIEW.includes(c.publishRefusal.code);
    body.push(pageHead("bad", "x", "Publishing didn't finish", "Nothing changed for supporters.",
      button(review ? "Review again" : "Try again", () => {
        if (review) c.publishRefusal = null;
        else return publishRelease(saveFirst, pub.next);
      }, "pri", "refresh-cw")));
    if (WARN_CODES.includes(c.publishRefusal.code)) body.push(infoBar("warn", [c.publishRefusal.message]));
  } else if (shown && (!pub.newest || differs(shown))) {
    body.push(pageHead("brand", "upload", "Ready to publish", `Version ${pub.next}`, button("Publish", () => publishRelease(saveFirst, pub.next), "pri", "upload")));
  } else if (waitingBeta) {
    const open = c.confirm && c.confirm.kind === "release" && c.confirm.number === waitingBeta.number;
    body.push(pageHead("act", "check", "Ready to release", `Version ${waitingBeta.number}`,
      open ? null : button("Release to everyone", () => askRelease(waitingBeta.number), "pri", "check")));
    if (open) {
      body.push(confirmBox(`Release Version ${waitingBeta.number} to everyone? Supporters see it as an update in their app.`, "Release to everyone",
        () => makeStable(waitingBeta.number), cancelConfirm));
      if (c.appOnly) {
        body.push(infoBar("warn", [`Your app, Veskarn UI ${c.appOnly}, is only on admins' PCs. If this setup needs it, players are asked to update Veskarn UI and can't yet. Release the app first in Settings → Updates.`]));
      }
    }
  } else {
    body.push(pageHead("ok", "circle-check", "Up to date", pub.newest ? `Version ${pub.newest.number}` : null));
  }
  if (c.channelError) body.push(infoBar("warn", [c.channelError]));
  body.push(...extras, ...needsYouCard(cap), ...(shown ? contentCards(shown, cap) : []), ...earlierVersions(pub));
  return { body, center: false };
}

// ---- content cards and the "Needs you" card

const MARKS = { new: ["New", "ok", "circle-check"], updated: ["Updated", "act", "circle-arrow-down"], removed: ["Removed", "off", "circle-minus"] };
const markChip = (mark) => (MARKS[mark] ? chip(...MARKS[mark]) : null);

function placeholder() {
  const b = el("button", null, "ter sm more room");
  b.type = "button";
  b.tabIndex = -1;
  b.setAttribute("aria-hidden", "true");
  b.append(lineIcon("ellipsis"));
  return b;
}

function menuFor(key, name, items) {
  const open = c.menu === key;
  const [btn, menu] = rowMenu(open, (b) => {
    c.menu = b && !open ? key : null;
  }, name, items);
  btn.classList.add("more");
  return menu ? [btn, menu] : [btn];
}

document.addEventListener("click", (ev) => {
  if (c.menu !== null && !ev.target.closest(".rmenu, .more")) c.menu = null;
});

function itemRow(item, under, chips, menu, nested = false) {
  const row = el("div", null, `r item${nested ? " nested" : ""}${item.mark === "removed" ? " dim" : ""}`);
  const left = put(el("div", null, "nb"), el("span", item.setup ? item.setup.name : item.name, "name"), under ? el("small", under) : null);
  const side = put(el("div", null, "side"), chips, menu);
  put(row, left, side);
  return row;
}

async function editCommand(cmd, args, onSuccess) {
  try {
    await invoke(cmd, { capture: c.chosen, ...args });
    c.editError = null;
    if (onSuccess) onSuccess();
  } catch (err) {
    c.editError = refusalOf(err).message;
  }
  await reload();
}

function profileForm() {
  const f = c.profileForm;
  const box = el("div", null, "confirm");
  box.append(el("p", f.replacing ? `Replace this ${f.name} profile: its name and import string.` : `Add a ${f.name} profile: its name and import string.`));
  const name = el("input");
  name.type = "text";
  name.placeholder = "Profile name";
  name.setAttribute("aria-label", "Profile name");
  name.value = c.profileName;
  name.addEventListener("input", () => {
    c.profileName = name.value;
  });
  const text = el("textarea");
  text.rows = 4;
  text.placeholder = "Import string";
  text.setAttribute("aria-label", "Import string");
  text.value = c.importText;
  text.addEventListener("input", () => {
    c.importText = text.value;
  });
  const close = () => {
    c.profileForm = null;
    c.profileName = "";
    c.importText = "";
    c.editError = null;
  };
  put(box, name, text, put(el("div", null, "acts"),
    button("Save profile", () => editCommand("creator_profile_paste", { addon: f.addon, replacing: f.replacing, name: c.profileName, import: c.importText, resolution: null }, close), "pri sm", "save"),
    button("Cancel", close, "sec sm")));
  if (c.editError) box.append(el("p", c.editError, "say"));
  return box;
}

function openProfileForm(addon, name, replacing = null, profileName = "") {
  c.profileForm = { addon, name, replacing };
  c.profileName = profileName;
  c.importText = "";
  c.editError = null;
}

function profileRow(p, under) {
  if (c.removal === p.key) {
    return [confirmBox(`Remove the pasted profile ${p.name}?`, "Remove", () => editCommand("creator_profile_remove", { profile: p.key }, () => {
      c.removal = null;
    }), () => {
      c.removal = null;
    })];
  }
  const hasMenu = p.pasted && p.mark !== "removed" && p.addon;
  const menu = hasMenu ? menuFor(`profile:${p.key}`, p.name, [
    ["Replace…", () => openProfileForm(p.addon, p.owner || p.name, p.key, p.name)],
    ["Remove", () => {
      c.removal = p.key;
    }],
  ]) : [placeholder()];
  const rows = [itemRow(p, under, [markChip(p.mark)], menu, true)];
  if (c.profileForm && c.profileForm.replacing === p.key) rows.push(profileForm());
  return rows;
}

function addonsCard(content, cap) {
  const addons = content.addons || [];
  const profiles = content.profiles || [];
  if (!addons.length && !profiles.length) return null;
  const unidentified = new Set(((cap && cap.unidentified) || []).map((n) => n.name));
  const placed = new Set();
  const list = el("div", null, "earlier");
  for (const a of addons) {
    const chips = [a.interface ? chip("Interface", "off", "layout-template") : null, markChip(a.mark)];
    const under = a.manual && !unidentified.has(a.name) ? "Installed by hand" : null;
    const menu = a.key && a.mark !== "removed" ? menuFor(`addon:${a.key}`, a.name, [
      [a.interface ? "Remove Interface" : "Set as Interface", () => editCommand("creator_interface", { addon: a.key, on: !a.interface })],
      ["Add profile…", () => openProfileForm(a.key, a.name)],
    ]) : [placeholder()];
    list.append(itemRow(a, under, chips, menu));
    if (c.profileForm && c.profileForm.addon === a.key && !c.profileForm.replacing) list.append(profileForm());
    profiles.forEach((p, i) => {
      if (placed.has(i)) return;
      const belongs = p.addon ? p.addon === a.key : p.owner === a.name;
      if (!belongs) return;
      placed.add(i);
      list.append(...profileRow(p, "Profile"));
    });
  }
  profiles.forEach((p, i) => {
    if (!placed.has(i)) list.append(...profileRow(p, p.owner));
  });
  return card("AddOns", null, list);
}

export function contentCards(content, cap) {
  const simple = (title, items, under) => {
    if (!items || !items.length) return null;
    const list = el("div", null, "earlier");
    for (const i of items) list.append(itemRow(i, under(i), [markChip(i.mark)], null));
    return card(title, null, list);
  };
  return [
    simple("Edit Mode", content.editMode, () => "For every screen"),
    addonsCard(content, cap),
    simple("OrvenUI modules", content.modules, (i) => i.detail),
    simple("Cooldown Manager", content.cooldowns, () => null),
    simple("Macros", content.macros, (i) => i.detail),
    simple("No longer recommended", content.retired, () => null),
  ].filter(Boolean);
}

function linkForm(named) {
  const box = el("div", null, "confirm");
  box.append(el("p", `Link ${named.name} to its CurseForge project: paste its page, or type its project number.`));
  const input = el("input");
  input.type = "text";
  input.placeholder = "CurseForge project page or number";
  input.setAttribute("aria-label", `${named.name}'s CurseForge project page or number`);
  input.value = c.linkText;
  input.addEventListener("input", () => {
    c.linkText = input.value;
  });
  put(box, input, put(el("div", null, "acts"),
    button("Link", async () => {
      try {
        await invoke("creator_link", { addon: named.key, link: c.linkText });
        c.linkFor = null;
        c.linkText = "";
        c.linkError = null;
      } catch (err) {
        const r = refusalOf(err);
        c.linkError = r.code === "link_folder_missing" ? `This CurseForge project doesn't contain ${named.name}.` : r.message;
      }
      await reload();
    }, "pri sm", "link"),
    button("Cancel", () => {
      c.linkFor = null;
      c.linkText = "";
      c.linkError = null;
    }, "sec sm")));
  if (c.linkError) box.append(el("p", c.linkError, "say"));
  return box;
}

async function conflict(key, keepLink) {
  try {
    await invoke("creator_conflict", { addon: key, keepLink });
    c.linkError = null;
  } catch (err) {
    c.linkError = refusalOf(err).message;
  }
  await reload();
}

export function needsYouCard(cap) {
  if (!cap) return [];
  const unidentified = cap.unidentified || [];
  const conflicts = cap.conflicts || [];
  if (!unidentified.length && !conflicts.length) return [];
  const title = put(el("span", null, "strong with-icon"), lineIcon("triangle-alert", "i warn-mark"), "Needs you");
  const rows = [];
  for (const u of unidentified) {
    if (c.linkFor === u.key) {
      rows.push(linkForm(u));
      continue;
    }
    rows.push(put(el("div", null, "r"), el("span", `${u.name} · Couldn't identify automatically`, "name"),
      button("Link", () => {
        c.linkFor = u.key;
        c.linkText = "";
        c.linkError = null;
      }, "sec sm", "link")));
  }
  for (const k of conflicts) {
    rows.push(put(el("div", null, "r"), el("span", `${k.name} · CurseForge found another project than its link`, "name"),
      put(el("div", null, "pair"), button("Keep the link", () => conflict(k.key, true), "sec sm"), button("Use what CurseForge found", () => conflict(k.key, false), "sec sm"))));
  }
  const out = [card(title, null, put(el("div", null, "earlier"), rows))];
  if (c.linkError && c.linkFor === null) out.push(infoBar("warn", [c.linkError]));
  return out;
}

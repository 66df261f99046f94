// Building blocks every screen is made of. Every text from outside goes in through textContent.
import ICONS from "virtual:icons";
import { invoke as bridgeInvoke } from "./bridge.js";
import { part, clearMessages, actionDone } from "./store.js";

export const NOTICE_LIFE = 6000;
const SPIN_PERIOD = 800;
const SVG = "http://www.w3.org/2000/svg";

// Arguments go out as plain JSON, whatever part of the store they were read from.
export function invoke(cmd, args = {}) {
  return bridgeInvoke(cmd, JSON.parse(JSON.stringify(args)));
}

export function refusalOf(value) {
  const obj = value !== null && typeof value === "object" ? value : {};
  return {
    code: typeof obj.code === "string" && obj.code ? obj.code : "internal",
    message: typeof obj.message === "string" && obj.message ? obj.message : "Something went wrong. Try again.",
  };
}

export const plural = (n, word, many = `${word}s`) => `${n} ${n === 1 ? word : many}`;

export function joinList(texts) {
  if (texts.length < 2) return texts.join("");
  return `${texts.slice(0, -1).join(", ")} and ${texts[texts.length - 1]}`;
}

// Dates as "Mar 1" and times as "09:58" (24-hour), in the local time zone. Written out rather than
// asked of Intl: its first use loads the locale data, which cost the first screen tens of ms.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n) => String(n).padStart(2, "0");
export function shortDate(ms) {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "Invalid Date" : `${MONTHS[d.getMonth()]} ${d.getDate()}`;
}
export function clockTime(ms) {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "Invalid Date" : `${two(d.getHours())}:${two(d.getMinutes())}`;
}
export function sameDay(a, b) {
  const x = new Date(a), y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}
export const whenText = (ms) => (sameDay(ms, Date.now()) ? `today ${clockTime(ms)}` : `${shortDate(ms)}, ${clockTime(ms)}`);

export const TONE_ICON = { ok: "circle-check", act: "circle-arrow-down", warn: "triangle-alert", bad: "circle-x", off: "circle-minus", info: "info" };

// ---- elements

export function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// Appends texts (as text nodes) and elements; null and false are skipped.
export function put(parent, ...kids) {
  for (const k of kids.flat()) {
    if (k === null || k === undefined || k === false) continue;
    parent.append(k instanceof Node ? k : document.createTextNode(String(k)));
  }
  return parent;
}

export const bold = (text) => el("b", text);
export const para = (text, cls = "p") => el("p", text, cls);
export const eyebrow = (text) => el("div", text, "eyebrow");
export const heading = (text) => el("h2", text, "h");

// Each icon is built once and copied after: a screen draws dozens of them.
const iconDrawings = new Map();
export function lineIcon(name, cls = "i") {
  if (name === "spinner") return spinner();
  let drawing = iconDrawings.get(name);
  if (!drawing) {
    drawing = document.createElementNS(SVG, "svg");
    drawing.setAttribute("viewBox", "0 0 24 24");
    drawing.setAttribute("class", "");
    drawing.setAttribute("aria-hidden", "true");
    for (const [tag, attrs] of ICONS[name] || []) {
      const part = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attrs)) part.setAttribute(k, v);
      drawing.append(part);
    }
    iconDrawings.set(name, drawing);
  }
  const svg = drawing.cloneNode(true);
  svg.setAttribute("class", cls);
  return svg;
}

export function button(label, action, style = "pri", icon) {
  const b = el("button", null, style);
  b.type = "button";
  const after = style.split(" ").includes("lnk") || icon === "external-link";
  if (icon && !after) b.append(lineIcon(icon));
  if (label) b.append(el("span", label));
  if (icon && after) b.append(lineIcon(icon));
  b.addEventListener("click", async (ev) => {
    if (b.disabled) return;
    b.disabled = true;
    try {
      clearMessages();
      await action(b, ev);
    } finally {
      b.disabled = false;
      await actionDone();
    }
  });
  return b;
}

export const actionRow = (elements) => put(el("div", null, "acts"), elements);

export function chip(text, tone, icon = TONE_ICON[tone]) {
  const c = el("span", null, `chip ${tone}`);
  if (icon) c.append(lineIcon(icon));
  c.append(el("span", text));
  return c;
}

export function spinner() {
  const s = el("span", null, "spinner");
  s.setAttribute("aria-hidden", "true");
  s.style.animationDelay = `${-Math.round(performance.now() % SPIN_PERIOD)}ms`;
  return s;
}

export function rowMenu(open, toggle, owner, items, point) {
  const b = button(null, (btn) => toggle(btn), "ter sm more", "ellipsis");
  b.setAttribute("aria-label", `More for ${owner}`);
  b.setAttribute("aria-haspopup", "menu");
  b.setAttribute("aria-expanded", String(!!open));
  if (!open) return [b];
  const m = el("div", null, point ? "menu rmenu at" : "menu rmenu");
  m.setAttribute("role", "menu");
  for (const [label, action, danger] of items) {
    // What destroys stands apart, below a line, as in every other menu.
    if (danger && m.childElementCount) m.append(el("div", null, "sep"));
    const it = button(label, async () => {
      toggle(null);
      await action();
    }, danger ? "item danger" : "item");
    it.setAttribute("role", "menuitem");
    m.append(it);
  }
  if (point) {
    m.style.left = `${point.x}px`;
    m.style.top = `${point.y}px`;
    m.style.visibility = "hidden";
    requestAnimationFrame(() => {
      const w = m.offsetWidth, h = m.offsetHeight;
      const left = point.fromRight ? point.x - w : point.x;
      m.style.left = `${Math.max(8, Math.min(left, innerWidth - 8 - w))}px`;
      if (point.y + h > innerHeight - 8) {
        m.style.top = `${Math.max(8, point.y - h - (point.fromRight ? 36 : 0))}px`;
      }
      m.style.visibility = "";
    });
  }
  return [b, m];
}

export function dialog(title, content, buttons, focus, alert = false, onClose) {
  const layer = el("div", null, "modal");
  const box = el("div", null, "mbox");
  box.setAttribute("role", alert ? "alertdialog" : "dialog");
  box.setAttribute("aria-modal", "true");
  const h = el("h2", title);
  h.id = `popup-${Date.now()}`;
  box.setAttribute("aria-labelledby", h.id);
  put(box, h, content, actionRow(buttons));
  layer.append(box);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    layer.remove();
    if (onClose) onClose();
  };
  layer.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      ev.stopPropagation();
      close();
    }
  });
  document.body.append(layer);
  // A dialog opens at its top, its title and first choices in view: focusing a button at its foot
  // would scroll a dialog taller than the window down to it.
  if (focus) focus.focus({ preventScroll: true });
  box.scrollTop = 0;
  layer.scrollTop = 0;
  return close;
}

export function pageHead(tone, icon, title, sub, ...buttons) {
  const head = el("div", null, "ph");
  const badge = el("div", null, `badge-i ${tone}`);
  badge.append(icon === "spinner" ? spinner() : lineIcon(icon, "i xl"));
  const txt = el("div", null, "txt");
  txt.append(heading(title));
  if (sub !== undefined && sub !== null && sub !== "") txt.append(put(el("p", null, "sub"), sub));
  put(head, badge, txt);
  const bs = buttons.flat().filter(Boolean);
  if (bs.length) head.append(actionRow(bs));
  return head;
}

export function infoBar(tone, parts, action, icon) {
  const bar = el("div", null, `ib ${tone}`);
  bar.setAttribute("role", tone === "warn" || tone === "bad" ? "alert" : "status");
  const name = icon || TONE_ICON[tone] || "info";
  bar.append(name === "spinner" ? spinner() : lineIcon(name, "i lg"));
  bar.append(put(el("span", null, "grow"), parts));
  if (action) bar.append(action);
  return bar;
}

const pictures = new Map();
const failedPictures = new Set();
export function avatar(name, address, cls) {
  const span = el("span", null, cls);
  span.setAttribute("aria-hidden", "true");
  const initial = () => (String(name || "").trim().charAt(0) || "?").toUpperCase();
  if (!address || failedPictures.has(address)) {
    span.textContent = initial();
    return span;
  }
  const key = `${cls}\n${address}`;
  let img = pictures.get(key);
  if (!img) {
    img = document.createElement("img");
    img.alt = "";
    img.referrerPolicy = "no-referrer";
    img.decoding = "async";
    img.draggable = false;
    img.addEventListener("error", () => {
      failedPictures.add(address);
      pictures.delete(key);
      const holder = img.parentNode;
      if (holder) {
        holder.classList.remove("pic");
        holder.textContent = initial();
      }
    });
    img.src = address;
    pictures.set(key, img);
  }
  span.classList.add("pic");
  span.append(img);
  return span;
}

export function card(head, extras, ...children) {
  const c = el("div", null, "card");
  const ch = el("div", null, "ch");
  ch.append(typeof head === "string" ? el("span", head, "label") : head);
  ch.append(el("span", null, "grow"));
  put(ch, extras);
  c.append(ch);
  put(c, children);
  return c;
}

export function disclosure(label, open, toggle, build) {
  const b = button(label, toggle, "disc", open ? "chevron-down" : "chevron-right");
  b.setAttribute("aria-expanded", String(!!open));
  return open ? [b, ...[build()].flat()] : [b];
}

export function tip(text) {
  const b = el("button", null, "tip");
  b.type = "button";
  b.setAttribute("aria-label", text);
  b.append(lineIcon("info"), el("span", text, "words"));
  return b;
}

// ---- content rebuild and the notice stack

function keepFocus(area) {
  const f = document.activeElement;
  if (!f || !area.contains(f) || !/^(INPUT|TEXTAREA)$/.test(f.tagName) || !f.getAttribute("aria-label")) return () => {};
  const label = f.getAttribute("aria-label");
  let start = null, end = null;
  try {
    start = f.selectionStart;
    end = f.selectionEnd;
  } catch {}
  return () => {
    const sel = `input[aria-label="${CSS.escape(label)}"], textarea[aria-label="${CSS.escape(label)}"]`;
    const again = area.querySelector(sel);
    if (!again || again === f) return;
    again.focus();
    if (again.type !== "checkbox" && again.type !== "radio" && start !== null && end !== null) {
      try {
        again.setSelectionRange(start, end);
      } catch {}
    }
  };
}

export function rebuildContent(screen, pinned, pinnedClose, tab) {
  const area = document.getElementById("body");
  const content = el("div", null, screen.settings ? "content sets" : screen.center ? "content center" : "content");
  put(content, screen.body);
  area.classList.toggle("sets", !!screen.settings);
  const bars = [...content.querySelectorAll(".ib")];
  for (const b of bars) b.remove();
  const restore = keepFocus(area);
  area.replaceChildren(content);
  restore();
  showNotices(bars, pinned, pinnedClose, tab);
}

// The notices pushed by actions and the ones the user closed (with the tab they were closed on)
// are the store's; the boxes on screen and their timers are this stack's own.
const notices = part("notices", { pushed: [], dismissed: {} });
let seenCounter = 0;
const entries = new Map();

const noticeKey = (bar) => `${bar.className}\n${bar.textContent}`;
const lasting = (bar) =>
  bar.classList.contains("warn") || bar.classList.contains("bad") || !!bar.querySelector(".spinner") ||
  [...bar.querySelectorAll("button")].some((b) => !b.classList.contains("close"));

function lifeLine(entry) {
  const life = el("span", null, "life");
  const inner = el("span");
  const left = entry.held !== null ? entry.held : Math.max(0, entry.ends - Date.now());
  inner.style.animationDelay = `${-(NOTICE_LIFE - left)}ms`;
  if (entry.held !== null) inner.style.animationPlayState = "paused";
  life.append(inner);
  return life;
}

function startTimer(entry, key, ms) {
  clearTimeout(entry.timer);
  entry.ends = Date.now() + ms;
  entry.timer = setTimeout(() => closeNotice(key), ms);
}

let lastShow = null;
export function showNotices(bars, pinned, pinnedClose, tab) {
  lastShow = { pinned, pinnedClose, tab };
  const stack = document.getElementById("notices");
  if (!stack) return;
  const current = new Map();
  for (const bar of bars) current.set(noticeKey(bar), bar);
  for (const p of notices.pushed) {
    const bar = infoBar(p.tone, [p.words]);
    current.set(noticeKey(bar), bar);
  }
  for (const [key, e] of entries) {
    if (e.page === tab && !current.has(key)) {
      clearTimeout(e.timer);
      entries.delete(key);
    }
  }
  for (const [key, page] of Object.entries(notices.dismissed)) if (page === tab && !current.has(key)) delete notices.dismissed[key];
  const boxes = [];
  if (pinned) {
    const box = el("div", null, "notice");
    const close = button(null, pinnedClose, "ter sm close", "x");
    close.setAttribute("aria-label", "Close");
    pinned.append(close);
    box.append(pinned);
    boxes.push(box);
  }
  for (const [key, bar] of current) {
    if (key in notices.dismissed) continue;
    let e = entries.get(key);
    if (!e) {
      e = { seen: seenCounter++, lasts: lasting(bar), box: null, page: tab, bar, timer: null, ends: 0, held: null };
      entries.set(key, e);
    }
    e.page = tab;
    e.bar = bar;
  }
  const shown = [...entries.entries()].filter(([key, e]) =>
    (e.page === tab && current.has(key) && !(key in notices.dismissed)) || (e.page !== tab && !e.lasts));
  shown.sort((a, b) => a[1].seen - b[1].seen);
  for (const [key, e] of shown) {
    if (!e.box) {
      e.box = el("div", null, "notice");
      if (!e.lasts) {
        e.box.addEventListener("pointerenter", () => {
          clearTimeout(e.timer);
          e.held = Math.max(0, e.ends - Date.now());
          const inner = e.box.querySelector(".life > span");
          if (inner) inner.style.animationPlayState = "paused";
        });
        e.box.addEventListener("pointerleave", () => {
          const left = e.held === null ? NOTICE_LIFE : e.held;
          e.held = null;
          startTimer(e, key, left);
          const inner = e.box.querySelector(".life > span");
          if (inner) inner.style.animationPlayState = "running";
        });
        startTimer(e, key, NOTICE_LIFE);
      }
    }
    const bar = e.bar;
    if (!bar.querySelector("button.close")) {
      const close = button(null, () => closeNotice(key), "ter sm close", "x");
      close.setAttribute("aria-label", "Close");
      bar.append(close);
    }
    bar.querySelector(".life")?.remove();
    if (!e.lasts) bar.append(lifeLine(e));
    e.box.replaceChildren(bar);
    boxes.push(e.box);
  }
  // Boxes already in place stay attached: moving a box out from under the pointer would end its hover.
  const same = stack.children.length === boxes.length && boxes.every((b, i) => stack.children[i] === b);
  if (!same) stack.replaceChildren(...boxes);
}

export function closeNotice(key) {
  const e = entries.get(key);
  if (e) {
    clearTimeout(e.timer);
    entries.delete(key);
  }
  const before = notices.pushed.length;
  notices.pushed = notices.pushed.filter((p) => noticeKey(infoBar(p.tone, [p.words])) !== key);
  if (notices.pushed.length === before) notices.dismissed[key] = e ? e.page : null;
}

export function pushNotice(tone, words) {
  notices.pushed = [...notices.pushed.filter((p) => p.words !== words), { tone, words }];
  delete notices.dismissed[noticeKey(infoBar(tone, [words]))];
}

// A folder path cut in the middle when it is too long, so its end (where two installs of a game
// differ: _retail_, _classic_era_) stays in sight; the whole path shows on hover.
export function pathLine(path, cls = "mono") {
  const text = String(path || "");
  const line = el("div", null, `${cls} path`);
  line.title = text;
  const trimmed = text.replace(/[\\/]+$/, "");
  const cut = Math.max(0, trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  put(line, el("span", text.slice(0, cut), "head"), el("span", text.slice(cut), "tail"));
  return line;
}

// Checkbox input with an aria-label, as the rows and dialogs use it.
export function checkbox(label, checked, onChange) {
  const c = el("input");
  c.type = "checkbox";
  c.checked = !!checked;
  if (label) c.setAttribute("aria-label", label);
  if (onChange) c.addEventListener("change", () => onChange(c.checked, c));
  return c;
}

export { lastShow };

// One row of a settings card: its title and line, and its controls.
export function settingRow(title, sub, ...controls) {
  const row = el("div", null, "srow");
  const st = el("div", null, "st");
  st.append(el("b", title));
  if (sub !== null && sub !== undefined) st.append(put(el("small"), sub));
  const ctl = el("div", null, "ctl");
  put(ctl, controls);
  put(row, st, ctl);
  return row;
}

export function toggleSwitch(on, label, setter) {
  const b = button(null, () => setter(!on), "sw");
  b.setAttribute("role", "switch");
  b.setAttribute("aria-checked", String(!!on));
  b.setAttribute("aria-label", label);
  b.append(el("span", null, on ? "toggle on" : "toggle"));
  return b;
}

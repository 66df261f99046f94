// A folder that is there but that the file browser couldn't open: the refusal carries its path,
// which the user copies and opens by hand. The path comes from the back end and goes in as a
// field's value, never as markup.
import { refusalOf, el, put, button, dialog } from "./blocks.js";

export const NOT_OPENED = "folder_not_opened";

// The path of a "folder_not_opened" refusal, or null for any other answer.
export function unopenedPath(err) {
  const path = err !== null && typeof err === "object" ? err.path : null;
  return refusalOf(err).code === NOT_OPENED && typeof path === "string" && path ? path : null;
}

// A read-only field holding a text from the back end (a path, an address) for the user to copy,
// at least `rows` lines tall. It is as tall as its text, in whole lines, at any width: a count of
// rows alone leaves WebKit's box a part line short of a long text, which then shows cut in half.
export function copyField(text, cls, label, rows) {
  const field = el("textarea", null, `${cls} fitted`);
  field.readOnly = true;
  field.rows = rows;
  field.spellcheck = false;
  field.value = text;
  field.setAttribute("aria-label", label);
  const fit = () => {
    field.style.height = "auto";
    field.style.height = `${field.scrollHeight + field.offsetHeight - field.clientHeight}px`;
  };
  // Heard once the box is laid out, and again whenever its width changes.
  new ResizeObserver(fit).observe(field);
  return field;
}

export function folderPathField(path) {
  const field = copyField(path, "folder-path", "Folder path", 2);
  const copy = button("Copy path", async (b) => {
    try {
      await navigator.clipboard.writeText(path);
      b.replaceChildren(el("span", "Copied"));
    } catch {
      // No clipboard here: the path is selected for the user to copy.
      field.focus();
      field.select();
    }
  }, "sec sm", "copy");
  return put(el("div", null, "confirm"), field, put(el("div", null, "acts"), copy));
}

// Shows why the folder didn't open, with its path to copy. Answers false for any other refusal,
// which the caller shows its own way.
export function showUnopenedFolder(err) {
  const path = unopenedPath(err);
  if (path === null) return false;
  let close;
  const done = button("Close", () => close(), "sec");
  close = dialog("The folder didn't open.", [el("p", refusalOf(err).message, "p small"), folderPathField(path)], [done], done);
  return true;
}

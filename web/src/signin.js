// The sign-in screens shown in place of the tabs while the user is not signed in.
import { invoke, refusalOf, el, put, button, pageHead, infoBar, eyebrow } from "./blocks.js";
import { S, part, closeMenus } from "./store.js";

export const SITE_NAME = "Veskarn";
export const FREE_SITE_NAME = "veskarn.example";

// warning: what the last sign-out could not do (its refusal).
const I = part("signin", { warning: null });

export function noteRefusal(err) {
  const r = refusalOf(err);
  S.pageError = r.code === "signed_out" || r.code === "sign_in_ended" ? null : r.message;
}

export async function signOut() {
  closeMenus();
  try {
    const answer = await invoke("sign_out");
    I.warning = answer && answer.warning ? answer.warning : null;
  } catch {}
}

const small = (...parts) => put(el("p", null, "p small"), parts);

async function startSignIn() {
  I.warning = null;
  try {
    await invoke("sign_in_start");
  } catch {}
}

const cancel = (style) => button("Cancel", () => invoke("sign_in_cancel").catch(() => {}), style);

function linkAction(target) {
  return async () => {
    try {
      await invoke("open_link", { target });
    } catch (err) {
      S.pageError = refusalOf(err).message;
    }
  };
}

function notices(session) {
  const out = [];
  if (I.warning) out.push(infoBar("warn", [refusalOf(I.warning).message]));
  const notice = session.notice;
  if (notice && notice.code === "disconnect_unconfirmed") {
    out.push(small(button(refusalOf(notice).message, linkAction("connected_apps"), "lnk", "external-link")));
  } else if (notice) {
    out.push(infoBar("warn", [refusalOf(notice).message]));
  }
  return out;
}

// The browser didn't take the sign-in address: the user opens it in a browser of their own.
// The address comes from the session and goes in as a field's value, never as markup.
let copiedAddress = null;

function addressByHand(address) {
  const field = el("textarea", null, "sign-in-address");
  field.readOnly = true;
  field.rows = 3;
  field.spellcheck = false;
  field.value = address;
  field.setAttribute("aria-label", "Sign-in address");
  const copied = copiedAddress === address;
  const copy = button(copied ? "Copied" : "Copy address", async () => {
    try {
      await navigator.clipboard.writeText(address);
      copiedAddress = address;
    } catch {
      // No clipboard here: the address is selected for the user to copy.
      field.focus();
      field.select();
    }
  }, "sec sm", copied ? "check" : "copy");
  const again = button("Try the browser again", async () => {
    try {
      await invoke("sign_in_open_browser");
    } catch (err) {
      S.pageError = refusalOf(err).message;
    }
  }, "lnk");
  return [
    pageHead("warn", "triangle-alert", "Your browser didn't open.", "Open this address in a browser to finish signing in.", cancel("sec")),
    put(el("div", null, "confirm"), field, put(el("div", null, "acts"), copy), small(again)),
  ];
}

export function signInScreen(session) {
  const game = (S.games && S.games.selected && S.games.selected.name) || "";
  const top = eyebrow(game);
  const body = [top];
  // No command checks the account alone; the update check reaches the catalog with the held
  // sign-in, and the forced refresh after the button shows whatever the session then says.
  const retry = () => button("Try again", async () => {
    try {
      await invoke("check_for_updates");
    } catch {}
  }, "pri", "refresh-cw");
  switch (session.state) {
    case "signing_in": {
      const address = session.signIn && typeof session.signIn.address === "string" ? session.signIn.address : null;
      if (address !== null && session.signIn.finishing !== true) {
        body.push(...addressByHand(address));
        return { body, center: true };
      }
      body.push(pageHead("act", "spinner", "Finish signing in in your browser…", null, cancel("sec")));
      if (!(session.signIn && session.signIn.finishing === true)) {
        body.push(small("Browser didn't open? ", button("Open it again", async () => {
          try {
            await invoke("sign_in_open_browser");
          } catch (err) {
            S.pageError = refusalOf(err).message;
          }
        }, "lnk")));
      }
      return { body, center: true };
    }
    case "sign_in_error":
      body.push(pageHead("bad", "x", "Sign-in couldn't finish.", null, button("Try again", startSignIn, "pri"), cancel("ter")));
      return { body, center: true };
    case "checking":
      body.push(pageHead("off", "spinner", "Checking your account…"));
      return { body, center: true };
    case "cant_reach":
    case "unexpected":
      body.push(pageHead("warn", "triangle-alert",
        session.state === "cant_reach" ? "Veskarn UI can't connect right now." : "Veskarn UI got an answer it doesn't understand.",
        null, retry(), button("Sign out", () => signOut(), "sec")));
      body.push(...notices(session));
      return { body, center: true };
    default:
      body.push(pageHead("brand", "log-in", "Sign in to get Veskarn UI", `Use your ${SITE_NAME} account.`,
        button(`Sign in with ${SITE_NAME}`, startSignIn, "pri")));
      body.push(small(button(`Install by hand on ${FREE_SITE_NAME}`, linkAction("free_site"), "lnk", "external-link")));
      body.push(...notices(session));
      return {
        body,
        center: true,
        foot: "Veskarn UI installs and updates the AddOn, recommended AddOns and configuration for you.",
        footIcon: "info",
      };
  }
}

// The sign-in screens shown in place of the tabs while the user is not signed in.
import { invoke, refusalOf, el, put, button, pageHead, infoBar, eyebrow } from "./blocks.js";
import { S, part, closeMenus } from "./store.js";
import { copyField } from "./folderpath.js";
import { installationList, loadGames } from "./installations.js";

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

// Not awaited by its button: a browser's verdict may come long after it started (a refusal
// shows then), and a browser that stays open would hold the button meanwhile.
function linkAction(target) {
  return () => {
    invoke("open_link", { target }).catch((err) => {
      S.pageError = refusalOf(err).message;
    });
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

// The address the user asked to copy where there is no clipboard: shown in a field to copy from.
let revealedAddress = null;

// Copies the address; with no clipboard, noClipboard runs (the field is selected for the user).
function copyAddress(address, label, style, noClipboard) {
  const copied = copiedAddress === address;
  return button(copied ? "Copied" : label, async () => {
    try {
      await navigator.clipboard.writeText(address);
      copiedAddress = address;
    } catch {
      noClipboard();
    }
  }, style, copied ? "check" : "copy");
}

const addressField = (address) => copyField(address, "sign-in-address", "Sign-in address", 3);

function addressByHand(address) {
  const field = addressField(address);
  const copy = copyAddress(address, "Copy address", "sec sm", () => {
    field.focus();
    field.select();
  });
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

// The eyebrow names the selected game only once Veskarn UI has found that game's folder: on a
// machine where no game was found it would name one that isn't there. The installations are read
// once for it (the signed-in screens read them again when they need them).
let installationsAsked = false;
function shownGame() {
  const list = installationList();
  if (list === null) {
    if (!installationsAsked) {
      installationsAsked = true;
      loadGames(false);
    }
    return "";
  }
  const selected = S.games && S.games.selected;
  return selected && list.some((g) => g.id === selected.id) ? selected.name || "" : "";
}

export function signInScreen(session) {
  const top = eyebrow(shownGame());
  const body = [top];
  // The update check asks the back end to check the account with the site again before anything
  // else; the forced refresh after the button shows whatever the session then says (the tabs, or
  // this screen with the check's notice), so its refusal is not shown twice.
  const retry = () => button("Try again", async () => {
    try {
      await invoke("check_for_updates");
    } catch {}
  }, "pri", "refresh-cw");
  switch (session.state) {
    case "signing_in": {
      const signIn = session.signIn || {};
      // The browser came back: what is left happens here (the desktop may ask for its keyring).
      if (signIn.finishing === true) {
        body.push(pageHead("act", "spinner", "Saving your sign-in…", null, cancel("sec")));
        return { body, center: true };
      }
      const address = typeof signIn.address === "string" ? signIn.address : null;
      if (address !== null && signIn.browserFailed === true) {
        body.push(...addressByHand(address));
        return { body, center: true };
      }
      body.push(pageHead("act", "spinner", "Finish signing in in your browser…", null, cancel("sec")));
      body.push(small("Browser didn't open? ", button("Open it again", async () => {
        try {
          await invoke("sign_in_open_browser");
        } catch (err) {
          S.pageError = refusalOf(err).message;
        }
      }, "lnk")));
      // A browser that opened on another screen or desktop is as lost as one that failed.
      if (address !== null && revealedAddress === address) {
        body.push(put(el("div", null, "confirm"), addressField(address)));
      } else if (address !== null) {
        body.push(small(copyAddress(address, "Copy the address", "lnk", () => {
          revealedAddress = address;
        })));
      }
      return { body, center: true };
    }
    case "sign_in_error":
      body.push(pageHead("bad", "x", "Sign-in couldn't finish.", null, button("Try again", startSignIn, "pri"), cancel("ter")));
      return { body, center: true };
    case "checking":
      // The desktop may be asking for its keyring's password meanwhile.
      body.push(pageHead("off", "spinner", session.saving === true ? "Saving your sign-in…" : "Checking your account…"));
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

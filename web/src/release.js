// Releasing the application version that only admins have to every player.
import { invoke, refusalOf, el, button, dialog, infoBar, settingRow } from "./blocks.js";
import { S, part } from "./store.js";

// state: the last app_release_state answer; released: the version just released to everyone.
const R = part("release", { state: null, released: null });

export async function readAppRelease() {
  try {
    R.state = await invoke("app_release_state");
  } catch {}
}

export const appReleaseDue = () => (R.state && R.state.here && R.state.due ? R.state.version : null);
export const clearReleased = () => {
  R.released = null;
};
export const releasedNotice = () => (R.released ? infoBar("ok", [`Veskarn UI ${R.released} is released to everyone.`]) : null);

export function releaseRow() {
  if (!R.state || !R.state.here) return null;
  const version = R.state.version;
  return settingRow("Release to everyone", `${version} is only on your PC. Release to everyone?`,
    button("Release to everyone", () => askAppRelease(version), "pri sm"));
}

export function askAppRelease(version) {
  let close;
  const cancel = button("Cancel", () => close(), "sec");
  close = dialog(`Release Veskarn UI ${version} to everyone?`, [
    el("p", "Every player's app updates to it within 15 minutes. Until now, only admins' apps have it."),
  ], [cancel, button("Release to everyone", async () => {
    close();
    try {
      R.state = await invoke("app_release_everyone");
      R.released = version;
    } catch (err) {
      S.settingsError = refusalOf(err).message;
    }
  }, "pri")], cancel);
}

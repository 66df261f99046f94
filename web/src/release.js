// Releasing the application version that only admins have to every player.
import { invoke, refusalOf, el, button, dialog, infoBar, hooks } from "./blocks.js";
import { S } from "./state.js";
import { settingRow } from "./settings.js";

let appRelease = null;
let releasedVersion = null;

export async function readAppRelease() {
  try {
    appRelease = await invoke("app_release_state");
  } catch {}
  hooks.redraw();
}

export const appReleaseDue = () => (appRelease && appRelease.here && appRelease.due ? appRelease.version : null);
export const clearReleased = () => {
  releasedVersion = null;
};
export const releasedNotice = () => (releasedVersion ? infoBar("ok", [`Veskarn UI ${releasedVersion} is released to everyone.`]) : null);

export function releaseRow() {
  if (!appRelease || !appRelease.here) return null;
  const version = appRelease.version;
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
      appRelease = await invoke("app_release_everyone");
      releasedVersion = version;
    } catch (err) {
      S.settingsError = refusalOf(err).message;
    }
    hooks.redraw();
  }, "pri")], cancel);
}

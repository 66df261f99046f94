// The game installations Veskarn UI knows (the games_state answer), for the game menu and the
// Games section of Settings.
import { invoke } from "./blocks.js";
import { part } from "./store.js";

// list: the installations, null until read; error: why the last folder choice was refused;
// offerOpen: the sister-game offer is on screen.
const G = part("installations", { list: null, error: null, offerOpen: false });

export const installationList = () => G.list;
export const setInstallationList = (answer) => {
  if (answer && Array.isArray(answer.games)) G.list = answer.games;
};
export const folderError = () => G.error;

export async function loadGames(seen) {
  try {
    setInstallationList(await invoke("games_state"));
  } catch {}
  if (seen) invoke("games_seen").catch(() => {});
}

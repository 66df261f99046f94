// Games and game folders.
export let installationsView = null;
export const installationList = () => (installationsView ? installationsView.games : null);
export async function loadGames() {}
export async function offerGame() {}
export async function scanForGames() {}
export async function pickFolder() {}
export const folderError = () => null;

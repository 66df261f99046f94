// The Settings tab.
let section = "updates";
export const settingsSection = () => section;
export async function selectSection(s) {
  if (s) section = s;
}
export function settingsScreen() {
  return { body: [], settings: true };
}
export const loadLicences = () => import("./licences.js").then((m) => m.default);

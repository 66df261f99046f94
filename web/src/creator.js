// The Creator tab.
import { installTab } from "./install.js";
let creator = null;
export const currentCreator = () => creator;
export async function loadCreator() {}
export function creatorScreen() {
  return installTab();
}

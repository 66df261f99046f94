// Rows whose uninstall failed: the add-on is still in place, recorded and chosen as before, and
// its row's Try again asks for the uninstall again. What the Install tab says of them.
import { bold, infoBar, button } from "./blocks.js";
import { systemWords } from "./store.js";
import { selectedAddons } from "./installview.js";
import { enqueue } from "./queue.js";

export const unremovedAddons = (view) => selectedAddons(view.pack).filter((a) => a.status === "couldnt_uninstall");

// The system's advice names the button of the screen it is shown on last; here the way on is the
// uninstall again.
const uninstallAdvice = () => systemWords().deniedAdvice.replace(/Try again\.$/, "uninstall it again.");

// Per cause, worded as an install's failure is, for one add-on and the folder that refused.
const TEXT = {
  in_use: (n, kept, place, folder) => [n, " couldn't be uninstalled: another program has one of its files open", ...(folder ? [" in the folder ", folder] : []), ".", kept, " Close World of Warcraft or the program, then uninstall it again."],
  denied: (n, kept, place, folder) => [systemWords().deniedLead, n, "'s folder", ...(folder ? [" ", folder] : []), ".", kept, uninstallAdvice()],
  disk_full: (n, kept, place) => ["There isn't enough free space on ", place, " to uninstall ", n, ".", kept, " Free up space, then uninstall it again."],
  read_only: (n, kept, place) => [place.charAt(0).toUpperCase() + place.slice(1), " is read-only, so ", n, " couldn't be uninstalled.", kept],
  missing: () => ["World of Warcraft's AddOns folder wasn't found in the game folder. Check the game folder in the game menu at the top."],
  link: (n, kept, place, folder) => ["Veskarn UI didn't uninstall ", n, ": ", ...(folder ? ["its folder ", folder, " is a link"] : ["its folder is a link"]), " to another place, which Veskarn UI never writes through.", kept],
};

export function unremovedNotices(view, addons = unremovedAddons(view)) {
  const place = view.drive ? `drive ${view.drive}` : "the game's drive";
  return addons.map((a) => {
    const f = a.failure || { cause: "unknown", code: 0, kept: false };
    const kept = f.kept ? " Nothing was changed." : "";
    const folder = typeof f.folder === "string" && f.folder ? bold(f.folder) : null;
    const words = TEXT[f.cause]
      ? TEXT[f.cause](bold(a.name), kept, place, folder)
      : [bold(a.name), " couldn't be uninstalled for an unknown reason.", kept, ` Uninstall it again; if it keeps happening, tell us code W-${f.code}.`];
    return infoBar("bad", words.filter((t) => t !== ""));
  });
}

// The head of a screen whose only undone rows are failed uninstalls: no update ran, so it says
// which add-ons are still there, and its Try again asks for their uninstalls again.
export function unremovedTitle(list) {
  return list.length === 1 ? `${list[0].name} wasn't uninstalled` : `${list.length} AddOns weren't uninstalled`;
}

export function unremovedHead(list, busy) {
  const one = list.length === 1;
  const sub = list.every((a) => a.failure && a.failure.kept)
    ? `${one ? "Its" : "Their"} folders were left as they were.`
    : `Some of ${one ? "its" : "their"} folders are in a backup in your game folder until Veskarn UI puts them back.`;
  const again = busy ? null : button("Try again", () => enqueue(...list.map((a) => ({ key: a.key, command: "install_uninstall", args: { addon: a.key } }))), "pri", "refresh-cw");
  return { title: unremovedTitle(list), sub, button: again };
}

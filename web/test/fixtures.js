// Answers of the back end for the fake bridge: one signed-in supporter with an up-to-date pack,
// and small builders for the variations the tests need.

export const GAMES = {
  selected: { id: "retail", name: "Retail" },
  games: [{ id: "forever", name: "Forever" }, { id: "forever-beta", name: "Forever Beta" }, { id: "retail", name: "Retail" }],
};

export function session(state = "supporter", extra = {}) {
  const signed = state === "supporter" || state === "admin" || state === "cant_reach" || state === "unexpected" || state === "checking";
  return {
    state,
    account: signed ? { login: "mira", displayName: "Mira Kestrel", avatar: null } : null,
    signIn: null,
    notice: null,
    beta: false,
    autoUpdate: true,
    appAutoUpdate: false,
    onClose: "keep",
    ...extra,
  };
}

export function addon(key, name, extra = {}) {
  return {
    key, name, profile: false, interface: false, selected: true, new: false, status: "up_to_date", manual: false,
    distributionOff: false, installedVersion: "1.0.0", latestVersion: "1.0.0", beta: false, hasPage: true, hasRepository: false, onDisk: true,
    failure: null, profileWarning: null, updatedBy: null, able: [], neededBy: [], ...extra,
  };
}

export function installView(extra = {}) {
  return {
    game: "retail",
    state: "up_to_date",
    pack: {
      id: "pack-12",
      addons: [
        addon("details", "Details! Damage Meter", { profile: true }),
        addon("plater", "Plater Nameplates", { profile: true, interface: true }),
        addon("bigwigs", "BigWigs Bossmods"),
        addon("omnicc", "OmniCC"),
      ],
    },
    updaters: [],
    progress: null,
    release: { number: 12, publishedAt: Date.parse("2026-03-01T18:00:00Z") },
    checkedAt: Date.parse("2026-03-05T09:58:00Z"),
    drive: null,
    automatic: true,
    veskarn: "up_to_date",
    veskarnVersion: "3.4.1",
    veskarnBuild: "3.4.1",
    toLoad: null,
    apply: false,
    gameOpen: false,
    unchecked: false,
    setup: false,
    refreshDue: false,
    newSetup: false,
    tools: null,
    workFolder: null,
    ...extra,
  };
}

export const UPDATES = { options: [], chosen: "veskarn", mixed: false, ask: false, handed: 0 };

export function table(extra = {}) {
  return {
    app_info: { name: "Veskarn UI", version: "1.8.0", environment: "production", environmentLabel: null, verification: { available: true, message: null }, identityHost: "veskarn.example", catalogHost: "catalog.veskarn.example" },
    window_control: false,
    window_asks: null,
    window_started: null,
    app_update_state: { ready: null, last: null, checkedAt: null, protected: null, updating: false },
    session_state: session(),
    game_list: GAMES,
    install_state: installView(),
    install_refresh: installView(),
    install_others: null,
    install_icons: {},
    install_progress: null,
    addon_updates_state: UPDATES,
    game_offer: null,
    games_state: { games: [
      { id: "forever", name: "Forever", path: "/Games/World of Warcraft/_classic_", backups: null, inUse: false, new: false, copied: null },
      { id: "forever-beta", name: "Forever Beta", path: "/Games/World of Warcraft/_classic_beta_", backups: null, inUse: false, new: false, copied: null },
      { id: "retail", name: "Retail", path: "/Games/World of Warcraft/_retail_", backups: null, inUse: true, new: false, copied: null },
    ] },
    sections_open: {},
    ...extra,
  };
}

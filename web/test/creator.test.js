import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, session } from "./fixtures.js";

const s = suite();

const NOW = Date.parse("2026-03-05T10:00:00Z");
const noChanges = { first: false, addonsAdded: [], addonsRemoved: [], profile: false, editMode: false, modules: false, macros: false,
  cooldownsAdded: [], cooldownsChanged: [], cooldownsRemoved: [], addonsLatest: [], manual: [], retired: false };
const item = (name, extra = {}) => ({ name, setup: null, mark: null, key: "", owner: null, addon: null, manual: false, interface: false, pasted: false, resolution: null, detail: null, ...extra });
const content = (extra = {}) => ({ addons: [], cooldowns: [], profiles: [], editMode: [], modules: [], macros: [], retired: [], ...extra });
const capture = (extra = {}) => ({ character: "Mira", realm: "Silvermoon", capturedAt: NOW - 600000, changes: noChanges, content: content(), unidentified: [], conflicts: [], ...extra });
const publish = (extra = {}) => ({ savedAt: NOW - 86400000, content: null, newest: { number: 7, publishedAt: NOW - 86400000 }, next: 8, changes: noChanges,
  stable: { number: 7, publishedAt: NOW - 86400000 }, beta: { number: 7, publishedAt: NOW - 86400000 }, earlier: [], unreachable: false, ...extra });
const creator = (extra = {}) => ({ found: true, savedAt: NOW - 86400000, captures: [capture()], unchecked: false, publish: publish(), pending: false, unreadable: null, ...extra });

async function openCreator(view, extra = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table({ session_state: session("admin"), creator_local: view, creator_state: view, app_release_state: null, ...extra }) });
  await run.settle();
  await run.page.click("#tabs button[data-tab=creator]");
  await run.settle();
  return run;
}

const head = async (run) => ({
  title: await run.text("#body .ph .h"),
  sub: await run.page.locator("#body .ph .sub").count() ? await run.text("#body .ph .sub") : null,
});

test("no capture: the head by why the capture can't be used", async () => {
  const cases = [
    [null, "No capture yet", "In game, type /vskc, then Save and Store. It shows up here."],
    ["no_edit_mode", "The capture has no Edit Mode layout", "In game, type /vskc, open Edit Mode, pick your layout and Save, then Store."],
    ["unreadable", "The capture can't be read", "In game, type /vskc, then Save and Store again. If it stays, update Veskarn Creator."],
    ["something_else", "The capture can't be read", "In game, type /vskc, then Save and Store again. If it stays, update Veskarn Creator."],
  ];
  for (const [unreadable, title, sub] of cases) {
    const run = await openCreator(creator({ captures: [], savedAt: null, unreadable }));
    assert.deepEqual(await head(run), { title, sub }, String(unreadable));
    if (unreadable === "no_edit_mode") await run.shot("creator-no-edit-mode");
    await run.close();
  }
});

test("a game without a folder shows the Install tab's screen; a non-admin never sees the tab", async () => {
  let run = await openCreator(creator({ found: false, captures: [], savedAt: null, publish: null }), {
    install_state: { ...table().install_state, state: "not_found", pack: null } });
  assert.equal((await head(run)).title, "We couldn't find World of Warcraft.");
  await run.close();
  run = await PageRun.open(s.browser, s.server, { table: table() });
  await run.settle();
  assert.equal(await run.page.locator("#tabs button[data-tab=creator]").isHidden(), true);
  await run.close();
});

test("ready to publish; a publish refused number_taken offers Review again", async () => {
  const changed = capture({ changes: { ...noChanges, addonsAdded: ["Plater"] }, content: content({ addons: [item("Plater", { key: "plater", mark: "new" })] }) });
  const run = await openCreator(creator({ captures: [changed] }), {
    creator_save_pack: { savedAt: NOW, changes: noChanges },
    creator_publish: { $refuse: { code: "number_taken", message: "Release 8 was already published. Review the releases, then publish again." } },
  });
  assert.deepEqual(await head(run), { title: "Ready to publish", sub: "Version 8" });
  await run.shot("creator-ready-to-publish");
  await run.page.click("#body .ph button:has-text('Publish')");
  await run.settle();
  assert.deepEqual((await run.calls("creator_save_pack")).map((c) => c.args), [{ capture: 0 }]);
  assert.deepEqual((await run.calls("creator_publish")).map((c) => c.args), [{ number: 8 }]);
  assert.deepEqual(await head(run), { title: "Publishing didn't finish", sub: "Nothing changed for supporters." });
  assert.equal(await run.text("#body .ph button"), "Review again");
  assert.equal(await run.text(".notices .ib.warn .grow"), "Release 8 was already published. Review the releases, then publish again.");
  await run.shot("creator-number-taken");
  await run.page.click("#body .ph button:has-text('Review again')");
  await run.settle();
  assert.equal((await head(run)).title, "Ready to publish");
  await run.close();
});

test("a link refused link_folder_missing names the add-on in the form", async () => {
  const cap = capture({ unidentified: [{ key: "weakauras", name: "WeakAuras" }], conflicts: [{ key: "dbm", name: "DBM" }],
    content: content({ addons: [item("WeakAuras", { key: "weakauras", manual: true }), item("DBM", { key: "dbm" })] }) });
  const run = await openCreator(creator({ captures: [cap] }), {
    creator_link: { $refuse: { code: "link_folder_missing", message: "That project doesn't have the add-on's folder." } },
  });
  assert.equal(await run.text(".card .strong"), "Needs you");
  await run.page.click(".card .r:has-text('WeakAuras') button:has-text('Link')");
  await run.settle();
  await run.page.fill('input[aria-label="WeakAuras\'s CurseForge project page or number"]', " 12345 ");
  await run.page.click(".confirm button:has-text('Link')");
  await run.settle();
  assert.deepEqual((await run.calls("creator_link")).map((c) => c.args), [{ addon: "weakauras", link: " 12345 " }]);
  assert.equal(await run.text(".confirm .say"), "This CurseForge project doesn't contain WeakAuras.");
  assert.equal(await run.page.inputValue('input[aria-label="WeakAuras\'s CurseForge project page or number"]'), " 12345 ");
  // Unidentified hand-installed add-ons don't say "Installed by hand"
  assert.equal(await run.page.locator(".r.item:has-text('WeakAuras') small").count(), 0);
  await run.shot("creator-link-refused");
  await run.close();
});

test("a waiting beta: release confirmation, the app-only warning, and the admin's release reminder", async () => {
  const view = creator({ publish: publish({ beta: { number: 8, publishedAt: NOW - 3600000 }, newest: { number: 8, publishedAt: NOW - 3600000 }, next: 9 }) });
  const release = { version: "1.9.0", here: true, due: true };
  const run = await openCreator(view, { app_release_state: release, creator_make_stable: null });
  assert.deepEqual(await head(run), { title: "Ready to release", sub: "Version 8" });
  // the reminder on the Creator tab
  assert.ok((await run.page.locator(".notices .ib.warn .grow").allTextContents()).includes("Veskarn UI 1.9.0 has been only on your PC for over 3 hours."));
  await run.page.click("#body .ph button:has-text('Release to everyone')");
  await run.settle();
  assert.equal(await run.text(".confirm p"), "Release Version 8 to everyone? Supporters see it as an update in their app.");
  assert.ok((await run.page.locator(".notices .ib .grow").allTextContents()).some((t) => t.startsWith("Your app, Veskarn UI 1.9.0, is only on admins' PCs.")));
  await run.shot("creator-release-due");
  await run.page.click(".confirm button:has-text('Release to everyone')");
  await run.settle();
  assert.deepEqual((await run.calls("creator_make_stable")).map((c) => c.args), [{ release: 8 }]);

  // the reminder leads to Settings → Updates, where the release row and its dialog are
  await run.page.click(".notices button:has-text('Release to everyone…')");
  await run.settle();
  assert.equal(await run.page.locator(".spane").getAttribute("data-section"), "updates");
  assert.equal(await run.page.locator(".notices .ib:has-text('has been only on your PC')").count(), 0, "no reminder on Settings");
  await run.set("app_release_everyone", null);
  await run.page.click(".spane .srow:has-text('Release to everyone') button");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Release Veskarn UI 1.9.0 to everyone?");
  await run.page.click(".modal button.pri:has-text('Release to everyone')");
  await run.settle();
  assert.equal((await run.calls("app_release_everyone")).length, 1);
  assert.ok((await run.page.locator(".notices .ib.ok .grow").allTextContents()).includes("Veskarn UI 1.9.0 is released to everyone."));
  await run.shot("settings-app-released");
  await run.close();
});

test("content cards: profiles nest under their add-on, leftovers go last, cooldowns show the setup's name", async () => {
  const cap = capture({ content: content({
    addons: [item("Plater", { key: "plater", interface: true }), item("Details", { key: "details", mark: "updated" })],
    profiles: [item("Main", { key: "p1", owner: "Plater", addon: "plater", pasted: true }), item("Raid", { key: "p2", owner: "Details" }), item("Orphan", { key: "p3", owner: "Gone" })],
    cooldowns: [item("cd", { setup: { class: "MAGE", spec: 62, name: "Arcane" }, mark: "new" })],
    editMode: [item("Layout")],
  }) });
  const run = await openCreator(creator({ captures: [cap] }));
  const names = await run.page.locator(".card:has(.label:text-is('AddOns')) .r.item .name").allTextContents();
  assert.deepEqual(names, ["Plater", "Main", "Details", "Raid", "Orphan"]);
  assert.equal(await run.text(".card:has(.label:text-is('Cooldown Manager')) .name"), "Arcane");
  assert.equal(await run.text(".r.item.nested:has-text('Orphan') small"), "Gone");
  await run.shot("creator-content");
  await run.close();
});

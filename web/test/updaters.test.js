import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite } from "./harness.js";
import { table, installView, addon, UPDATES } from "./fixtures.js";

const s = suite();

async function open(extra = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra) });
  await run.settle();
  return run;
}

const asking = { options: [{ id: "curseforge", name: "CurseForge", icon: null }, { id: "wowup", name: "WowUp", icon: null }], chosen: "veskarn", mixed: false, ask: true, handed: 0 };

test("first run: the updater question; Escape dismisses it, and it is asked once", async () => {
  const run = await open({ addon_updates_state: asking, addon_updates_dismiss: { ...asking, ask: false } });
  assert.equal(await run.text(".modal h2"), "How do you want to keep your AddOns updated?");
  assert.deepEqual(await run.page.locator(".modal .opt b").allTextContents(), ["Veskarn UI", "CurseForge", "WowUp"]);
  assert.equal(await run.page.locator(".modal button:has-text('Continue')").isDisabled(), true);
  await run.shot("updaters-first-run");
  await run.page.keyboard.press("Escape");
  await run.settle();
  assert.equal((await run.calls("addon_updates_dismiss")).length, 1);
  await run.tick(5000);
  assert.equal(await run.page.locator(".modal").count(), 0);
  await run.close();
});

test("choosing a manager for all: its sentence; none of the add-ons it can update", async () => {
  const run = await open({ addon_updates_state: asking, addon_updates_choose: { ...asking, ask: false, chosen: "curseforge", handed: 0 } });
  await run.page.click(".modal .opt:has-text('CurseForge')");
  await run.page.click(".modal button:has-text('Continue')");
  await run.settle();
  assert.deepEqual((await run.calls("addon_updates_choose")).map((c) => c.args), [{ who: "curseforge" }]);
  assert.deepEqual((await run.calls("addon_updates_dismiss")), []);
  assert.equal(await run.text(".notices .ib.ok .grow"), "CurseForge can't update these AddOns yet, so Veskarn UI keeps them. Nothing was changed.");
  await run.close();
});

test("letting WowUp update one add-on, and taking 4 add-ons back with one failing", async () => {
  const view = installView({
    updaters: [{ id: "wowup", name: "WowUp", site: "CurseForge", confirmed: true }],
    pack: { id: "p", addons: [addon("details", "Details", { able: ["wowup"] }), addon("dbm", "DBM", { able: ["wowup"], updatedBy: "WowUp", status: "outside_current" })] },
  });
  const updates = { ...UPDATES, options: [{ id: "wowup", name: "WowUp", icon: null }], handed: 4 };
  const run = await open({ install_state: view, install_refresh: view, addon_updates_state: updates, addon_set: updates,
    addon_takeover_plan: { count: 4, name: null, current: 1, replaced: 3, by: ["WowUp"] },
    addon_take_over: { done: 2, failed: [{ name: "Plater", status: "couldnt_write", failure: { cause: "disk_full", code: 112, kept: true } }], install: null } });
  await run.page.click('.pick[data-key=details] button.more');
  await run.tick(20);
  await run.page.click(".rmenu button:has-text('Let WowUp manage updates')");
  await run.settle();
  assert.deepEqual((await run.calls("addon_set")).map((c) => c.args), [{ addon: "details", who: "wowup" }]);
  assert.equal(await run.text(".notices .ib.ok .grow"), "WowUp now updates Details. Nothing was changed. Click Re-Scan in WowUp to see it.");

  await run.page.click('.pick[data-key=dbm] button.more');
  await run.tick(20);
  await run.page.click(".rmenu button:has-text('Manage updates with Veskarn UI…')");
  await run.settle();
  assert.equal(await run.text(".modal h2"), "Let Veskarn UI update 4 AddOns?");
  assert.equal(await run.text(".modal p:not(.small)"), "1 is already the right version and is kept as is. 3 will be replaced with Veskarn UI's version, after a backup.");
  assert.equal(await run.text(".modal p.small"), "WowUp will still list them: ignore its updates for these, or both apps will update them.");
  await run.shot("updaters-take-over");
  await run.page.click(".modal button:has-text('Take over updates')");
  await run.settle();
  assert.equal(await run.text(".notices .ib.warn .grow"), "Veskarn UI now updates 2 AddOns. Plater (there isn't enough free space) couldn't be taken over. Try again from its row.");
  await run.close();
});

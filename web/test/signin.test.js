import { test } from "node:test";
import assert from "node:assert/strict";
import { PageRun, suite, fittedLines, wholeLines } from "./harness.js";
import { table, session, installView } from "./fixtures.js";

const s = suite();

async function open(extra, options = {}) {
  const run = await PageRun.open(s.browser, s.server, { table: table(extra), ...options });
  await run.settle();
  return run;
}

const out = (state, extra = {}) => ({ state, account: null, signIn: null, notice: null, beta: false, autoUpdate: false, appAutoUpdate: false, onClose: null, ...extra });

test("each sign-in state has its screen", async () => {
  const cases = [
    [out("signed_out"), "Sign in to get Veskarn UI", ["Sign in with Veskarn"]],
    [out("no_such_state"), "Sign in to get Veskarn UI", ["Sign in with Veskarn"]],
    [out("signing_in"), "Finish signing in in your browser…", ["Cancel", "Open it again"]],
    [out("signing_in", { signIn: { finishing: false, address: "https://site.example/a", browserFailed: false } }), "Finish signing in in your browser…", ["Cancel", "Open it again", "Copy the address"]],
    [out("signing_in", { signIn: { finishing: true, address: null, browserFailed: false } }), "Saving your sign-in…", ["Cancel"]],
    [out("sign_in_error"), "Sign-in couldn't finish.", ["Try again", "Cancel"]],
    [session("checking"), "Checking your account…", []],
    [session("checking", { saving: true }), "Saving your sign-in…", []],
    [session("cant_reach"), "Veskarn UI can't connect right now.", ["Try again", "Sign out"]],
    [session("unexpected"), "Veskarn UI got an answer it doesn't understand.", ["Try again", "Sign out"]],
  ];
  for (const [view, title, buttons] of cases) {
    const run = await open({ session_state: view });
    assert.equal(await run.text("#body h2"), title, view.state);
    const labels = (await run.page.locator("#body button").allInnerTexts()).map((l) => l.trim()).filter((l) => !l.startsWith("Install by hand"));
    assert.deepEqual(labels, buttons, view.state);
    assert.equal(await run.text(".eyebrow"), "Retail");
    assert.equal(await run.page.locator("#tabs").isHidden(), true);
    await run.close();
  }
});

test("signed out: footer line, the free-site link, and a sign-in starts once per press", async () => {
  const run = await open({ session_state: out("signed_out"), sign_in_start: { $hold: true } });
  assert.equal(await run.text("#foot"), "Veskarn UI installs and updates the AddOn, recommended AddOns and configuration for you.");
  const signIn = run.page.locator("#body button:has-text('Sign in with Veskarn')");
  await signIn.click();
  await signIn.click({ force: true });
  await run.settle();
  assert.equal((await run.calls("sign_in_start")).length, 1, "the button is disabled while its action runs");
  await run.release("sign_in_start", { $refuse: { code: "sign_in_busy", message: "You're already signed in." } });
  await run.settle();
  assert.equal(await run.page.locator(".notices .ib").count(), 0, "a refused start is not shown");
  await run.set("open_link", { $refuse: { code: "link_unavailable", message: "The page couldn't be opened in your browser." } });
  await run.page.click("#body button:has-text('Install by hand on veskarn.example')");
  await run.settle();
  assert.deepEqual((await run.calls("open_link")).map((c) => c.args), [{ target: "free_site" }]);
  assert.equal(await run.text(".notices .ib.warn .grow"), "The page couldn't be opened in your browser.");
  await run.close();
});

test("the free-site link waits for no browser: its refusal shows whenever it comes", async () => {
  const run = await open({ session_state: out("signed_out"), open_link: { $hold: true } });
  const link = run.page.locator("#body button:has-text('Install by hand on veskarn.example')");
  await link.click();
  await run.settle();
  assert.equal(await link.isEnabled(), true, "the link is free while the browser decides");
  await run.release("open_link", { $refuse: { code: "link_unavailable", message: "The page couldn't be opened in your browser." } });
  await run.settle();
  assert.equal(await run.text(".notices .ib.warn .grow"), "The page couldn't be opened in your browser.");
  await run.close();
});

test("a refusal's message is shown as text and never runs", async () => {
  const evil = `Mira <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;
  const run = await open({
    session_state: out("signed_out", { notice: { code: "credential_store_unavailable", message: evil } }),
    game_list: { selected: { id: "retail", name: `<b onmouseover=alert(1)>Retail</b>` }, games: [] },
  });
  await run.tick(2000);
  assert.equal(await run.text(".notices .ib .grow"), evil);
  assert.equal(await run.text(".eyebrow"), `<b onmouseover=alert(1)>Retail</b>`);
  assert.equal(await run.page.locator("#body img, .notices img, #body b[onmouseover]").count(), 0);
  assert.equal(await run.page.evaluate(() => window.__pwned), undefined);
  await run.close();
});

test("notices: shown on the signed-out and can't-reach screens only; disconnect_unconfirmed is a link", async () => {
  const unconfirmed = { code: "disconnect_unconfirmed", message: "You can also disconnect Veskarn UI on Veskarn under Connected apps." };
  let run = await open({ session_state: out("signed_out", { notice: unconfirmed }), open_link: null });
  assert.equal(await run.page.locator(".notices .ib").count(), 0);
  await run.page.click(`#body button:has-text("${unconfirmed.message}")`);
  await run.settle();
  assert.deepEqual((await run.calls("open_link")).map((c) => c.args), [{ target: "connected_apps" }]);
  await run.close();

  const other = { code: "credential_store_unavailable", message: "The stored sign-in couldn't be read." };
  for (const state of ["signing_in", "sign_in_error", "checking"]) {
    run = await open({ session_state: state === "checking" ? session("checking", { notice: other }) : out(state, { notice: other }) });
    assert.equal(await run.page.locator(".notices .ib").count(), 0, state);
    await run.close();
  }
  run = await open({ session_state: session("cant_reach", { notice: other }) });
  assert.equal(await run.text(".notices .ib.warn .grow"), other.message);
  await run.close();
});

test("sign-out warning: shown after signing out, cleared by starting a sign-in", async () => {
  const warning = { code: "disconnect_pending", message: "You're signed out on this computer. Veskarn UI is being disconnected from your account." };
  const run = await open({ session_state: session("cant_reach"), sign_out: { warning }, sign_in_start: null });
  await run.set("session_state", out("signed_out"));
  await run.page.click("#body button:has-text('Sign out')");
  await run.settle();
  assert.equal(await run.text("#body h2"), "Sign in to get Veskarn UI");
  assert.equal(await run.text(".notices .ib.warn .grow"), warning.message);
  await run.page.click("#body button:has-text('Sign in with Veskarn')");
  await run.settle();
  assert.equal(await run.page.locator(".notices .ib").count(), 0);
  await run.close();
});

test("open it again refused: its message becomes the page error", async () => {
  const run = await open({ session_state: out("signing_in"), sign_in_open_browser: { $refuse: { code: "no_sign_in_waiting", message: "No sign-in is waiting." } } });
  await run.page.click("#body button:has-text('Open it again')");
  await run.settle();
  assert.equal(await run.text(".notices .ib.warn .grow"), "No sign-in is waiting.");
  await run.close();
});

test("a browser that didn't open: the address is shown as text, copied, and the browser tried again", async () => {
  // An address with markup in it must stay text.
  const address = `http://127.0.0.1:8080/oauth/authorize?client_id=veskarn-ui&state=<b id="x">s</b>&code_challenge=abc`;
  const waiting = out("signing_in", { signIn: { finishing: false, address, browserFailed: true } });
  const run = await open({ session_state: waiting, sign_in_open_browser: { $refuse: { code: "link_unavailable", message: "The page couldn't be opened in your browser." } } });
  assert.equal(await run.text("#body h2"), "Your browser didn't open.");
  assert.equal(await run.page.inputValue("#body textarea"), address);
  assert.equal(await run.page.locator("#body b#x").count(), 0);
  const labels = (await run.page.locator("#body button").allInnerTexts()).map((l) => l.trim());
  assert.deepEqual(labels, ["Cancel", "Copy address", "Try the browser again"]);
  await run.shot("sign-in-address");
  await run.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await run.page.click("#body button:has-text('Copy address')");
  await run.settle();
  assert.equal(await run.page.evaluate(() => navigator.clipboard.readText()), address);
  assert.equal(await run.text("#body .confirm button"), "Copied");
  await run.page.click("#body button:has-text('Try the browser again')");
  await run.settle();
  assert.equal((await run.calls("sign_in_open_browser")).length, 1);
  assert.equal(await run.text(".notices .ib.warn .grow"), "The page couldn't be opened in your browser.");
  // A browser took it at last: the waiting screen, the address still at hand to copy.
  await run.set("session_state", out("signing_in", { signIn: { finishing: false, address, browserFailed: false } }));
  await run.tick(1000);
  assert.equal(await run.text("#body h2"), "Finish signing in in your browser…");
  assert.equal(await run.page.locator("#body button:has-text('Copied')").count(), 1, "already copied");
  // Once the callback arrived the address is of no more use: the sign-in is being saved.
  await run.set("session_state", out("signing_in", { signIn: { finishing: true, address: null, browserFailed: false } }));
  await run.page.click("#body button:has-text('Cancel')");
  await run.settle();
  assert.equal(await run.text("#body h2"), "Saving your sign-in…");
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("the sign-in address box holds the whole address in whole lines, at any width", async () => {
  // As long as a real one: the state and the PKCE challenge are 43 characters each.
  const address = "http://127.0.0.1:43117/oauth/authorize?response_type=code&client_id=veskarn-ui-local"
    + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123%2Fcallback&state=" + "s".repeat(43)
    + "&code_challenge=" + "c".repeat(43) + "&code_challenge_method=S256";
  const run = await open({ session_state: out("signing_in", { signIn: { finishing: false, address, browserFailed: true } }) });
  for (const width of [1100, 640]) {
    await run.page.setViewportSize({ width, height: 840 });
    const lines = await fittedLines(run.page, "#body textarea", `the address box at ${width} px`);
    assert.ok(wholeLines(lines) && Math.round(lines) >= 3, `${lines} lines shown at ${width} px`);
    await run.shot(`sign-in-address-long-${width}`);
  }
  assert.equal(await run.page.inputValue("#body textarea"), address);
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("the eyebrow names the selected game only when its folder was found", async () => {
  const forever = { selected: { id: "forever", name: "Forever" }, games: [{ id: "forever", name: "Forever" }, { id: "forever-beta", name: "Forever Beta" }, { id: "retail", name: "Retail" }] };
  const inst = (id, name) => ({ id, name, path: `/Games/World of Warcraft/${id}`, backups: null, inUse: false, new: false, copied: null });
  const cases = [
    ["no game found", { games: [] }, ""],
    ["another game found", { games: [inst("retail", "Retail")] }, ""],
    ["the selected game found", { games: [inst("forever", "Forever")] }, "Forever"],
    ["the installations unread", { $refuse: { code: "internal", message: "Something went wrong inside the app. Try again." } }, ""],
  ];
  for (const [what, games, eyebrow] of cases) {
    const run = await open({ session_state: out("signed_out"), game_list: forever, games_state: games });
    await run.tick(1000);
    assert.equal(await run.text(".eyebrow"), eyebrow, what);
    assert.equal((await run.calls("games_state")).length, 1, `${what}: the installations are read once`);
    if (what === "no game found") await run.shot("sign-in-no-game");
    await run.close();
  }
});

test("waiting for the browser: the address stays at hand, since a browser may open out of sight", async () => {
  const address = "http://127.0.0.1:8080/oauth/authorize?client_id=veskarn-ui&state=s&code_challenge=abc";
  const run = await open({ session_state: out("signing_in", { signIn: { finishing: false, address, browserFailed: false } }) });
  assert.equal(await run.text("#body h2"), "Finish signing in in your browser…");
  assert.equal(await run.page.locator("#body textarea").count(), 0, "no address shown while a browser has it");
  await run.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await run.page.click("#body button:has-text('Copy the address')");
  await run.settle();
  assert.equal(await run.page.evaluate(() => navigator.clipboard.readText()), address);
  await run.shot("sign-in-waiting-address");
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("screenshots: sign-in screen and the frame at 1100 x 840", async () => {
  let run = await open({ session_state: out("signed_out") });
  await run.shot("sign-in");
  await run.close();
  run = await open({ session_state: out("signing_in") });
  await run.shot("sign-in-waiting");
  await run.close();
  run = await open({ session_state: session("checking", { saving: true }) });
  await run.shot("sign-in-saving");
  await run.close();
  // A later start with a locked keyring: signed out, and told why.
  run = await open({ session_state: out("signed_out", { notice: { code: "credential_store_unavailable", message: "The keyring couldn't be used: you'll sign in again next time." } }) });
  assert.equal(await run.text(".notices .ib.warn .grow"), "The keyring couldn't be used: you'll sign in again next time.");
  await run.shot("sign-in-keyring-unavailable");
  await run.close();
  run = await open({});
  await run.shot("frame-install-up-to-date");
  assert.deepEqual(run.errors, []);
  await run.close();
});

test("a call the shell turns away with plain text reads as the default refusal", async () => {
  const run = await open({ session_state: out("signed_out"), open_link: { $error: "command open_link not allowed" } });
  await run.page.click("#body button:has-text('Install by hand on veskarn.example')");
  await run.settle();
  assert.equal(await run.text(".notices .ib.warn .grow"), "Something went wrong. Try again.");
  await run.close();
});

// The can't-connect and doesn't-understand screens' Try again: the back end checks the account
// again (check_for_updates) and the screen follows the session it then reports. Each case: the
// screen's state, what the check answers, the session after it, and the title shown then.
test("Try again checks the account again and the screen follows the outcome", async () => {
  const unreachable = { code: "catalog_unreachable", message: "Veskarn UI can't connect right now. Try again." };
  const unexpected = { code: "catalog_unexpected", message: "Veskarn UI got an answer it doesn't understand. Try again later." };
  const cases = [
    ["cant_reach", unreachable, { app: null, install: null }, session("supporter"), null, "cant-reach-answered"],
    ["cant_reach", unreachable, { $refuse: unreachable }, session("cant_reach", { notice: unreachable }), "Veskarn UI can't connect right now.", "cant-reach-still"],
    ["unexpected", unexpected, { app: null, install: null }, session("supporter"), null, null],
    ["unexpected", unexpected, { $refuse: unexpected }, session("unexpected", { notice: unexpected }), "Veskarn UI got an answer it doesn't understand.", "unexpected-still"],
  ];
  for (const [state, notice, answer, after, title, shot] of cases) {
    const name = `${state} → ${after.state}`;
    const run = await open({ session_state: session(state, { notice }), check_for_updates: { $hold: true } });
    await run.page.click("#body button:has-text('Try again')");
    await run.settle();
    assert.equal((await run.calls("check_for_updates")).length, 1, name);
    await run.set("session_state", after);
    await run.release("check_for_updates", answer);
    await run.settle();
    await run.tick(1000);
    if (title === null) {
      assert.equal(await run.page.locator("#tabs").isVisible(), true, name);
      assert.equal(await run.page.locator(".notices .ib.warn").count(), 0, `${name}: no notice of the failure left`);
    } else {
      assert.equal(await run.text("#body h2"), title, name);
      assert.deepEqual(await run.page.locator(".notices .ib .grow").allTextContents(), [notice.message], `${name}: the notice, once`);
      assert.equal(await run.page.locator("#body button:has-text('Try again')").isEnabled(), true, name);
    }
    if (shot) await run.shot(shot);
    assert.deepEqual(run.errors, [], name);
    await run.close();
  }
});

// A read of the Install tab refused while the account was being checked again (sent beside Try
// again, say): its notice says so. Once a read answers, the notice no longer holds and goes.
test("a read's refusal goes from the screen once a read answers", async () => {
  const unexpected = { code: "catalog_unexpected", message: "Veskarn UI got an answer it doesn't understand. Try again later." };
  const run = await open({ session_state: session("supporter"), install_state: installView(), install_refresh: installView() });
  await run.set("install_state", { $refuse: unexpected });
  await run.set("install_refresh", { $refuse: unexpected });
  await run.tick(5000);
  await run.settle();
  assert.deepEqual(await run.page.locator(".notices .ib .grow").allTextContents(), [unexpected.message]);
  await run.set("install_state", installView());
  await run.set("install_refresh", installView());
  await run.tick(5000);
  await run.settle();
  assert.equal(await run.text("#body .ph .h"), "Up to date");
  assert.deepEqual(await run.page.locator(".notices .ib .grow").allTextContents(), []);
  assert.deepEqual(run.errors, []);
  await run.close();
});

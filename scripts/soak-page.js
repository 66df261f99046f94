// The soak run's hand inside the real page (scripts/soak.sh adds it to the page through the test
// build's seam): it signs in as the sign-in button does, leaves the page's own polling running,
// ticks and unticks add-on rows, installs and uninstalls every few minutes when asked, and ends
// with a burst of concurrent calls. Each step is told to the program's trace as "page: <line>".
(function () {
  'use strict';
  const config = __SOAK_CONFIG__;
  const say = (text) => window.webkit.messageHandlers.veskarnTrace.postMessage(String(text));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const signedIn = (s) => s && (s.state === 'supporter' || s.state === 'admin');

  async function call(cmd, args) {
    const envelope = JSON.parse(await window.__veskarnIpc(cmd, args));
    if (!envelope.ok) throw envelope.refusal;
    return envelope.value;
  }

  // How one call ended: "ok", "refused" (a refusal object) or "rejected" (the shell's plain text).
  function outcome(promise) {
    return promise.then(
      (text) => (JSON.parse(text).ok ? 'ok' : 'refused'),
      (error) => (typeof error === 'string' ? 'rejected: ' + error : 'failed: ' + String(error)));
  }

  function tally(list) {
    const counts = {};
    for (const o of list) counts[o] = (counts[o] || 0) + 1;
    return Object.keys(counts).sort().map((k) => k + '=' + counts[k]).join(' ');
  }

  async function signIn() {
    let session = await call('session_state');
    if (!signedIn(session)) await call('sign_in_start');
    for (let i = 0; i < 600 && !signedIn(session); i++) {
      await sleep(500);
      session = await call('session_state');
    }
    return signedIn(session);
  }

  async function rows() {
    const view = await call('install_state', { rescan: false });
    return (view && view.pack && view.pack.addons) || [];
  }

  async function tickAndUntick(round) {
    const addons = await rows();
    if (!addons.length) return;
    const a = addons[round % addons.length];
    await call('install_select_addon', { addon: a.key, selected: !a.selected });
    await sleep(700);
    await call('install_select_addon', { addon: a.key, selected: a.selected });
  }

  // An install of everything, or the uninstall of one add-on that is on disk, in turn.
  async function installOrUninstall(turn) {
    if (turn % 2 === 0) {
      await call('install_all');
      say('installed');
      return;
    }
    const onDisk = (await rows()).filter((a) => a.onDisk && !(a.neededBy && a.neededBy.length));
    if (!onDisk.length) return;
    await call('install_uninstall', { addon: onDisk[turn % onDisk.length].key });
    say('uninstalled ' + onDisk[turn % onDisk.length].key);
  }

  async function burst() {
    const large = [];
    for (let i = 0; i < config.large; i++) {
      // Half just within the bridge's bound, half well past it.
      const bytes = i % 2 === 0 ? config.largeBytes : config.tooLargeBytes;
      large.push(outcome(window.__veskarnIpc('section_remember', { section: 'x'.repeat(bytes), open: true })));
    }
    const small = [];
    const names = ['session_state', 'app_info', 'games_state', 'window_asks', 'app_update_state'];
    for (let i = 0; i < config.small; i++) small.push(outcome(window.__veskarnIpc(names[i % names.length], {})));
    const [l, s] = await Promise.all([Promise.all(large), Promise.all(small)]);
    say('burst large ' + tally(l));
    say('burst small ' + tally(s));
  }

  async function soak() {
    while (typeof window.__veskarnIpc !== 'function') await sleep(100);
    say('start');
    if (!(await signIn())) {
      say('failed: not signed in');
      return;
    }
    say('signed in');
    // The page's own first refresh after the sign-in settles before the baseline is taken.
    await sleep(config.settleMs);
    say('baseline');
    const start = Date.now();
    const end = start + config.minutes * 60000;
    let round = 0;
    let turn = 0;
    while (Date.now() < end) {
      try {
        if (config.tick) await tickAndUntick(round++);
        if (config.installEvery > 0 && Date.now() - start >= (turn + 1) * config.installEvery * 60000) {
          await installOrUninstall(turn++);
        }
      } catch (refusal) {
        say('refused ' + JSON.stringify(refusal));
      }
      await sleep(4000);
    }
    say('soaked rounds=' + round + ' installs=' + turn);
    await burst();
    const info = await call('app_info');
    say('answers after the burst: ' + (info && info.name));
    say('done');
  }

  soak().catch((error) => say('failed: ' + (error && error.message ? error.message : JSON.stringify(error))));
})();

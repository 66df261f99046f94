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
      (text) => {
        try {
          return JSON.parse(text).ok ? 'ok' : 'refused';
        } catch (e) {
          return 'failed: unreadable answer ' + typeof text + ' ' + String(text).slice(0, 60);
        }
      },
      (error) => (typeof error === 'string' ? 'rejected: ' + error : 'failed: ' + String(error)));
  }

  function tally(list) {
    const counts = {};
    for (const o of list) counts[o] = (counts[o] || 0) + 1;
    return Object.keys(counts).sort().map((k) => k + '=' + counts[k]).join(' ');
  }

  async function signIn() {
    let session = await call('session_state');
    if (!signedIn(session)) session = await call('sign_in_start');
    // The program finishes the sign-in on its own: follow its state, as the page does, while it
    // is on its way (scripts/soak.sh bounds the whole wait).
    while (session && (session.state === 'signing_in' || session.state === 'checking')) {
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

  // The flood: 2,000 heavy messages just under 1 MiB in flight at once, with light calls sent
  // amid them and after them. The heavy ones are posted straight to the shell's handler, as any
  // script of the page can, so that they reach it as fast as it takes them (sealed one by one in
  // the frame, they would come no faster than the frame seals): a sealed call of the frame's
  // (section_remember), taken as the frame handed it to the page and sent again under new call
  // numbers. The shell admits as many as its queue holds, which the command then refuses, and
  // turns the others away at once. Each light call's time to its answer is measured; the slowest
  // goes to the trace. The bound's own edge is checked alone afterwards.
  async function sealedCall(cmd, args) {
    const frameWindow = document.querySelector('iframe').contentWindow;
    let sealed = null;
    const take = (event) => {
      if (event.source === frameWindow && event.data && event.data.type === 'veskarn-sealed' && event.data.cmd === cmd) {
        sealed = event.data;
      }
    };
    window.addEventListener('message', take);
    await window.__veskarnIpc(cmd, args).catch(() => {});
    window.removeEventListener('message', take);
    return sealed;
  }

  async function flood() {
    const f = config.flood;
    const sealed = await sealedCall('section_remember', { section: 'x'.repeat(f.heavyChars), open: true });
    if (!sealed) throw new Error('no sealed call seen');
    say('flood start');
    const handler = window.webkit.messageHandlers.veskarn;
    let number = 1;
    const lightNames = ['app_info', 'session_state', 'app_update_state', 'window_asks'];
    const timed = (name) => {
      const sent = Date.now();
      return outcome(window.__veskarnIpc(name, {})).then((o) => ({ o, ms: Date.now() - sent }));
    };
    // The heavy messages in groups, each followed by a light call, with a moment between groups
    // for the light call to set off through the frame.
    const heavy = [];
    const amid = [];
    const every = Math.ceil(f.heavy / f.light);
    const posting = Date.now();
    // Written once; each message is its call number and this, joined without copying it again.
    const rest = JSON.stringify({ cmd: sealed.cmd, error: 0, payload: sealed.payload }).slice(1);
    for (let i = 0; i < f.heavy; i++) {
      const text = '{"callback":' + number++ + ',' + rest;
      // The shell answers through the bridge's own function, which knows none of these numbers:
      // what became of each is in the shell's trace. (A shell that replied to the message itself
      // would answer here.)
      const reply = Promise.resolve(handler.postMessage(text));
      heavy.push(reply.then((r) => (r === undefined ? 'sent' : outcome(Promise.resolve(r))), (e) => outcome(Promise.reject(e))));
      if (i % every === every - 1) {
        amid.push(timed(lightNames[amid.length % lightNames.length]));
        await sleep(f.lightEveryMs);
      }
    }
    say('flood heavy posted in ' + (Date.now() - posting) + ' ms');
    const amidDone = await Promise.all(amid);
    const heavyDone = await Promise.all(heavy);
    const after = [];
    for (let i = 0; i < f.light; i++) after.push(await timed(lightNames[i % lightNames.length]));
    const slowest = (list) => Math.max(...list.map((t) => t.ms));
    say('flood heavy ' + tally(heavyDone));
    say('flood light amid ' + tally(amidDone.map((t) => t.o)) + ' slowest ' + slowest(amidDone) + ' ms');
    say('flood light after ' + tally(after.map((t) => t.o)) + ' slowest ' + slowest(after) + ' ms');
    // Alone, at the bound: the largest legal import (1,000,000 characters, each as long as JSON
    // writes one) reaches the command layer, answered or refused by it and never turned away by
    // the bridge, and so does one more character, which the command refuses; an import far past
    // any legal one is turned away by the bridge.
    const legal = '\u0001'.repeat(1000000);
    const paste = (text) => outcome(window.__veskarnIpc('creator_profile_paste', {
      capture: 0, addon: 'Details', replacing: null, name: 'Flood', import: text, resolution: null,
    }));
    say('bound legal ' + (await paste(legal)));
    say('bound legal+1 ' + (await paste(legal + '\u0001')));
    say('bound past ' + (await paste('\u0001'.repeat(1500000))));
  }

  async function soak() {
    while (typeof window.__veskarnIpc !== 'function') await sleep(100);
    say('start');
    if (config.floodOnly) {
      await sleep(config.settleMs);
      say('baseline');
      await flood();
      const info = await call('app_info');
      say('answers after the burst: ' + (info && info.name));
      say('done');
      return;
    }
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
    await flood();
    const info = await call('app_info');
    say('answers after the burst: ' + (info && info.name));
    say('done');
  }

  soak().catch((error) => say('failed: ' + (error && error.message ? error.message : JSON.stringify(error))));
})();

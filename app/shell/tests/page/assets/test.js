// The shell's test page: runs the checks the window tests look for and shows them. Names that no
// command has ("probe_...") are refused by the permission table; the shell's trace shows them,
// which is how the test reads what the page saw.
const list = document.getElementById('log');
const show = (text, tone) => {
  const item = document.createElement('li');
  item.textContent = text;
  item.className = tone;
  list.appendChild(item);
};
const invoke = async (name, args = {}) => {
  const envelope = JSON.parse(await window.__veskarnIpc(name, args));
  if (envelope.ok) return envelope.value;
  throw envelope.refusal;
};
const probe = (name) => invoke(name).catch(() => {});

async function run() {
  // The skeleton's own inline script is admitted by its hash; one injected later is not.
  await probe(window.__hashedRan === true ? 'probe_hashed_inline_ran' : 'probe_hashed_inline_blocked');
  const injected = document.createElement('script');
  injected.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(injected);
  const inline = window.__inlineRan === true;
  show(inline ? 'injected inline script ran' : 'injected inline script blocked by the content policy',
    inline ? 'refused' : 'ok');
  await probe(inline ? 'probe_inline_ran' : 'probe_inline_blocked');
  show(Object.isFrozen(Object.prototype) ? 'object prototype frozen' : 'object prototype not frozen', 'ok');
  await probe(Object.isFrozen(Object.prototype) ? 'probe_prototype_frozen' : 'probe_prototype_open');

  try {
    const info = await invoke('app_info');
    show('app_info: ' + info.name + ' ' + info.version, 'ok');
    await probe('probe_version_' + String(info.version).replace(/[^0-9a-z]/gi, '_'));
  } catch (refusal) {
    show('app_info refused: ' + JSON.stringify(refusal), 'refused');
  }

  // A forged call straight to the handler; the shell's trace says what became of it.
  window.webkit.messageHandlers.veskarn.postMessage(JSON.stringify({
    callback: 0, cmd: 'app_info', error: 0,
    payload: { nonce: btoa('01234567890'), data: btoa('0123456789abcdef0123'), contentType: 'application/json' },
  }));
  show('forged call sent past the frame', 'ok');

  try {
    await invoke('plugin:updater|check');
    show('a shell command was answered', 'refused');
  } catch (error) {
    show('shell command refused: ' + String(error), 'ok');
  }
  await invoke('window_started').catch(() => {});
  // Neither a new window nor another site may open in the program's window.
  const opened = window.open(location.href, '_blank');
  show(opened ? 'a new window opened' : 'no new window opened', opened ? 'refused' : 'ok');
  await probe('probe_done');
  requestAnimationFrame(() => requestAnimationFrame(async () => {
    await probe('probe_drawn');
    setTimeout(() => { location.href = 'https://veskarn.example/'; }, 200);
    setTimeout(() => probe('probe_still_here'), 1200);
  }));
}

run();

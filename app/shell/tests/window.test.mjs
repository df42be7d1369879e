// The real program under WebKitWebDriver: velto-drive --automation on a display of its own,
// its page driven through the W3C protocol. One program serves every case.
//
// Environment (set by app/shell/CMakeLists.txt, inside scripts/with-test-session.sh):
// VELTO_DRIVE_PROGRAM (the program), XDG_CONFIG_HOME (scratch, where its settings live).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { poll, start_driver } from '../testing/webdriver.mjs';

const program = process.env.VELTO_DRIVE_PROGRAM;
const settings_file = join(process.env.XDG_CONFIG_HOME, 'Velto-Drive', 'config.json');
// A signed-in account whose service cannot be reached: started with the computer, the program
// tries to connect and keeps its window hidden (without an account it would show the sign-in).
const settings = `{
  "username": "essai",
  "root": null,
  "exclusions": [
    "*.tmp"
  ],
  "pause": null
}`;

let driver;
let session;
let server;
let requests = 0;

before(async () => {
  assert.ok(program, 'VELTO_DRIVE_PROGRAM is not set: run this through ctest');
  mkdirSync(join(process.env.XDG_CONFIG_HOME, 'Velto-Drive'), { recursive: true });
  writeFileSync(settings_file, settings);
  writeFileSync(join(process.env.XDG_CONFIG_HOME, 'Velto-Drive', 'essai.key'), `01${'00'.repeat(96)}`);
  server = createServer((request, response) => {
    requests += 1;
    response.writeHead(200, { 'content-type': 'text/javascript' }).end('export default 1;');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  driver = await start_driver();
  // Started with the computer: the window stays hidden until asked for.
  session = await driver.new_session({
    binary: program,
    args: ['--automation', '--minimized', '--master-url', 'http://127.0.0.1:9'],
  });
  await poll(async () => {
    const shown = await session.execute(
      "return document.readyState === 'complete' && document.getElementById('app').childElementCount > 0;",
    );
    return shown ? true : undefined;
  }, 'the page rendered');
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (server) server.close();
});

test('the program starts hidden and a second launch shows its page, whatever its arguments', async () => {
  assert.equal(await session.execute('return document.visibilityState;'), 'hidden');
  // As a launcher may start it: a field code left as it was, a path, a misspelt option.
  const second = spawnSync(program, ['%U', '/tmp/un dossier', '--Minimized'], {
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(second.status, 0, second.stderr);
  assert.equal(second.stderr, '');
  await poll(async () => {
    const state = await session.execute('return document.visibilityState;');
    return state === 'visible' ? true : undefined;
  }, 'the window shown');
});

test('the page renders the sign-in card from its first get_state, in French', async () => {
  const text = await session.execute("return document.getElementById('app').textContent;");
  assert.match(text, /Connexion à votre espace/);
  assert.equal(await session.current_url(), 'velto://localhost/index.html');
});

test('get_state answers the 17 keys in their order', async () => {
  const keys = await session.execute(
    "return Object.keys(await window.veltoBridge.invoke('get_state', {}));",
  );
  assert.deepEqual(keys, [
    'logged_in', 'username', 'root', 'default_rule', 'status', 'status_kind', 'logs',
    'supported', 'version', 'paused', 'transfers', 'up_rate', 'down_rate', 'account',
    'exclusions', 'default_exclusions', 'update',
  ]);
  const state = await session.execute("return await window.veltoBridge.invoke('get_state', {});");
  assert.equal(state.version, '0.2.1');
  assert.deepEqual(state.exclusions, ['*.tmp']);
});

test('unknown commands and bad arguments are refused, and nothing changes', async () => {
  const settle = `const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));`;
  const answers = await session.execute(`${settle}
    return [await settle(window.veltoBridge.invoke('nope', {})),
            await settle(window.veltoBridge.invoke('Pause', {})),
            await settle(window.veltoBridge.invoke('pause', { minutes: -5 })),
            await settle(window.veltoBridge.invoke('pause', 5)),
            await settle(window.veltoBridge.invoke('plugin:updater|check', {}))];`);
  assert.deepEqual(answers, [
    { error: 'Command nope not found' },
    { error: 'Command Pause not found' },
    {
      error:
        'invalid args `minutes` for command `pause`: invalid type: a negative integer, ' +
        'expected a non-negative integer or null',
    },
    { error: 'invalid args for command `pause`: expected an object' },
    { error: 'Command plugin:updater|check not allowed by ACL' },
  ]);
  assert.equal(readFileSync(settings_file, 'utf8'), settings);
});

test('a handler the page follows "changed" with runs once per resume_sync, none after unlisten', async () => {
  await session.execute(`
    const bridge = window.veltoBridge;
    window.runs = { followed: 0, witness: 0 };
    const followed = bridge.register(() => { window.runs.followed += 1; });
    const witness = bridge.register(() => { window.runs.witness += 1; });
    window.followed_id = await bridge.invoke('plugin:event|listen', { event: 'changed', handler: followed });
    window.witness_id = await bridge.invoke('plugin:event|listen', { event: 'changed', handler: witness });`);
  // Each emit reaches the handlers in the order they followed the event: once the witness,
  // which followed second, has run, the handler under test has had its delivery too.
  const after_resume = async (witness_runs) => {
    await session.execute("await window.veltoBridge.invoke('resume_sync', {});");
    return poll(async () => {
      const runs = await session.execute('return window.runs;');
      return runs.witness === witness_runs ? runs : undefined;
    }, `"changed" number ${witness_runs}`);
  };
  for (let n = 1; n <= 3; n += 1) {
    assert.deepEqual(await after_resume(n), { followed: n, witness: n });
  }
  const unlistened = await session.execute(
    "return await window.veltoBridge.invoke('plugin:event|unlisten', { event: 'changed', eventId: window.followed_id });",
  );
  assert.equal(unlistened, null);
  assert.deepEqual(await after_resume(4), { followed: 3, witness: 4 });
  await session.execute(
    "await window.veltoBridge.invoke('plugin:event|unlisten', { event: 'changed', eventId: window.witness_id });",
  );
});

test('the autostart calls write and remove the entry of the configuration folder', async () => {
  const entry = join(process.env.XDG_CONFIG_HOME, 'autostart', 'fr.drivevelto.client.desktop');
  const invoke = (key) => session.execute('return await window.veltoBridge.invoke(arguments[0], {});', [key]);
  assert.equal(await invoke('plugin:autostart|is_enabled'), false);
  assert.equal(await invoke('plugin:autostart|enable'), null);
  assert.match(readFileSync(entry, 'utf8'), /^Exec=("?)\/.*\/velto-drive\1 --minimized$/m);
  assert.equal(await invoke('plugin:autostart|is_enabled'), true);
  assert.equal(await invoke('plugin:autostart|disable'), null);
  assert.equal(existsSync(entry), false);
  assert.equal(await invoke('plugin:autostart|is_enabled'), false);
});

test("under a profile the autostart calls write and remove that profile's own entry", async () => {
  const folder = join(process.env.XDG_CONFIG_HOME, 'autostart');
  const plain = join(folder, 'fr.drivevelto.client.desktop');
  const entry = join(folder, 'fr.drivevelto.client-essai.desktop');
  // No guard under a profile: this program runs beside the first one.
  const profiled_driver = await start_driver({
    env: { ...process.env, DRIVEVELTO_PROFILE: 'essai' },
  });
  let profiled;
  try {
    profiled = await profiled_driver.new_session({
      binary: program,
      args: ['--automation', '--minimized', '--master-url', 'http://127.0.0.1:9'],
    });
    await poll(async () => {
      const ready = await profiled.execute(
        "return document.readyState === 'complete' && !!window.veltoBridge;",
      );
      return ready ? true : undefined;
    }, 'the profiled page loaded');
    const invoke = (key) =>
      profiled.execute('return await window.veltoBridge.invoke(arguments[0], {});', [key]);
    assert.equal(await invoke('plugin:autostart|is_enabled'), false);
    assert.equal(await invoke('plugin:autostart|enable'), null);
    assert.match(
      readFileSync(entry, 'utf8'),
      /^Exec=\/usr\/bin\/env DRIVEVELTO_PROFILE=essai ("?)\/.*\/velto-drive\1 --minimized$/m,
    );
    assert.equal(existsSync(plain), false);
    assert.equal(await invoke('plugin:autostart|disable'), null);
    assert.equal(existsSync(entry), false);
  } finally {
    if (profiled) await profiled.close().catch(() => {});
    await profiled_driver.stop();
  }
});

test('open_url refuses a file address, the picker offers folders only', async () => {
  const settle = `const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));`;
  const answers = await session.execute(`${settle}
    return [await settle(window.veltoBridge.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd', with: null })),
            await settle(window.veltoBridge.invoke('plugin:opener|open_url', { url: 'https://exemple.fr', with: 'xterm' })),
            await settle(window.veltoBridge.invoke('plugin:dialog|open', { directory: false, defaultPath: '/' })),
            await settle(window.veltoBridge.invoke('plugin:window|title', {}))];`);
  assert.deepEqual(answers, [
    { error: 'Adresse non autorisée : file:///etc/passwd' },
    { error: 'Adresse non autorisée : https://exemple.fr' },
    {
      error:
        'invalid args `directory` for command `plugin:dialog|open`: invalid value: false, ' +
        'expected true: only folders can be picked',
    },
    { error: 'Command plugin:window|title not found' },
  ]);
});

test('neither an inline script nor eval runs', async () => {
  const outcome = await session.execute(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    let evaluated;
    try { eval('1'); evaluated = 'ran'; } catch (e) { evaluated = e.name; }
    const inline = document.createElement('script');
    inline.textContent = 'window.inline_ran = true;';
    document.body.append(inline);
    while (violations.length < 2) await new Promise((resolve) => setTimeout(resolve, 5));
    return [evaluated, window.inline_ran === true, violations];`);
  assert.deepEqual(outcome, ['EvalError', false, ['script-src', 'script-src-elem']]);
});

test('a module, an image and a fetch from another origin are refused before any request', async () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const outcome = await session.execute(
    `const base = arguments[0];
    const out = {};
    try { await import(base + '/module.js'); out.module = 'loaded'; } catch { out.module = 'refused'; }
    out.image = await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve('loaded');
      image.onerror = () => resolve('refused');
      image.src = base + '/image.png';
    });
    try { await fetch(base + '/data'); out.fetch = 'loaded'; } catch { out.fetch = 'refused'; }
    return out;`,
    [base],
  );
  assert.deepEqual(outcome, { module: 'refused', image: 'refused', fetch: 'refused' });
  assert.equal(requests, 0);
});

test('a file:// navigation leaves the page where it is', async () => {
  await session.execute("window.marker = 'still here'; location.href = 'file:///etc/passwd';");
  assert.equal(await session.execute('return window.marker;'), 'still here');
  assert.equal(await session.current_url(), 'velto://localhost/index.html');
});

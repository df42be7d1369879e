// The program end to end in its real window: velto-drive --automation under WebKitWebDriver,
// pointed at a development service that holds a seeded account, signed in from the card, its
// sync root on a real mount. The steps run in order, each on the state the previous one left;
// a picture of the window is saved after each one.
//
// Environment (set by app/tests/e2e/CMakeLists.txt, inside scripts/with-test-session.sh with an
// unlocked keyring and a display): VELTO_DRIVE_PROGRAM, VELTO_DEVSERVICE, VELTO_E2E_SEED,
// VELTO_TEST_ARTEFACTS, and the scratch HOME.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { poll, start_driver } from '../../shell/testing/webdriver.mjs';

const WAIT_MS = 30_000;

const program = process.env.VELTO_DRIVE_PROGRAM;
const devservice = process.env.VELTO_DEVSERVICE;
const seeder = process.env.VELTO_E2E_SEED;
const artefacts = process.env.VELTO_TEST_ARTEFACTS;
const home = process.env.HOME;
const sync_root = join(home, 'Velto-Drive');

// Why the mount cannot be made here, or null when it can.
function fuse_missing() {
  if (process.getuid() !== 0) return 'the test runs as a user other than root';
  try {
    closeSync(openSync('/dev/fuse', 'r+'));
    return null;
  } catch (error) {
    return `/dev/fuse cannot be opened for reading and writing (${error.code})`;
  }
}

const missing = fuse_missing();
if (missing !== null) {
  // Reported as skipped by ctest (SKIP_REGULAR_EXPRESSION), never as passed.
  test('the program end to end in its window', {
    skip: `FUSE needs root and /dev/fuse: ${missing}`,
  });
} else {
  steps();
}

// Starts the development service on a free port and gives its master address, read from the
// first line it prints.
async function start_service(data) {
  const service = spawn(
    devservice,
    ['--data', data, '--instances', '1', '--seed', 'alice:secret'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: service.stdout });
  const master = await new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error('velto-devservice: no master address')),
      WAIT_MS,
    );
    service.once('exit', (code) => reject(new Error(`velto-devservice ended with ${code}`)));
    lines.on('line', (line) => {
      const found = /^maître : (\S+)$/.exec(line);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
  });
  return { service, master };
}

function is_mount_point(path) {
  return spawnSync('mountpoint', ['-q', path]).status === 0;
}

// The file's cloud-files state, or undefined while it cannot be read.
function cloud_state(path) {
  const read = spawnSync('getfattr', ['--only-values', '-n', 'user.cloudfiles.state', path], {
    encoding: 'utf8',
  });
  return read.status === 0 ? read.stdout : undefined;
}

function steps() {
  let service;
  let master;
  let driver;
  let session;
  let seeded;
  let shot = 0;

  // Waits until `script`, run in the page, gives a value other than null or undefined.
  function until(script, what, args = []) {
    return poll(
      async () => (await session.execute(script, args)) ?? undefined,
      what,
      WAIT_MS,
    );
  }

  // Saves the window's picture once the page has drawn what it shows.
  async function picture(step) {
    await session.execute(
      'await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));',
    );
    shot += 1;
    await session.screenshot(join(artefacts, `${String(shot).padStart(2, '0')}-${step}.png`));
  }

  // The names of the Folders tab's rows, once the tab shows at least `wanted`.
  function rows_holding(wanted, what) {
    return until(
      `const names = [...document.querySelectorAll('.entries li .name')].map((e) => e.textContent);
       return arguments[0].every((name) => names.includes(name)) ? names : null;`,
      what,
      [wanted],
    );
  }

  async function open_tab(label) {
    const tab = await session.find(
      `//nav[contains(@class, 'tabs')]/button[normalize-space() = '${label}']`,
      'xpath',
    );
    await session.click(tab);
  }

  before(async () => {
    assert.ok(program && devservice && seeder && artefacts, 'run this through ctest');
    rmSync(artefacts, { recursive: true, force: true });
    mkdirSync(artefacts, { recursive: true });
    console.log(`screenshots: ${artefacts}`);
    ({ service, master } = await start_service(join(home, 'service')));
    const seed = spawnSync(
      seeder,
      [master, 'alice', 'secret', join(home, 'seed')],
      { encoding: 'utf8', timeout: WAIT_MS },
    );
    assert.equal(seed.status, 0, `velto_e2e_seed: ${seed.stderr}`);
    seeded = seed.stdout;
    driver = await start_driver();
    session = await driver.new_session({
      binary: program,
      args: ['--automation', '--master-url', master, '--web-url', master],
    });
  });

  after(async () => {
    if (session) await session.close().catch(() => {});
    if (driver) await driver.stop();
    if (service && service.exitCode === null) {
      const ended = new Promise((resolve) => service.once('exit', resolve));
      service.kill('SIGTERM');
      await ended;
    }
    // A program that was killed leaves its mount behind ("Transport endpoint is not connected").
    if (is_mount_point(sync_root)) {
      console.log(`${sync_root} still mounted once the program ended: unmounting it`);
      spawnSync('fusermount3', ['-u', '-z', sync_root]);
    }
  });

  test('signs in from the card at the proposed location', async () => {
    await until("return document.querySelector('.card') ? true : null;", 'the sign-in card');
    await session.type(await session.find('.card input[autocomplete="username"]'), 'alice');
    await session.type(await session.find('.card input[type="password"]'), 'secret');
    const root = await session.execute(
      "return document.querySelector('.card .row input').value;",
    );
    assert.equal(root, sync_root);
    await picture('card');
    await session.click(await session.find('.card button[type="submit"]'));
    const outcome = await until(
      `if (document.querySelector('header')) return 'signed in';
       const alert = document.querySelector('.card .alert');
       return alert ? 'refused: ' + alert.textContent : null;`,
      'the main view',
    );
    assert.equal(outcome, 'signed in');
  });

  test('the Folders tab lists Documents, and Documents lists Photos and b.txt', async () => {
    await rows_holding(['Documents'], 'Documents at the top');
    await picture('top');
    const documents = await session.find(
      "//ul[@class='entries']/li/button[contains(@class, 'name') and text() = 'Documents']",
      'xpath',
    );
    await session.click(documents);
    const names = await rows_holding(['Photos', 'b.txt'], 'the rows of Documents');
    assert.deepEqual([...names].sort(), ['Photos', 'b.txt']);
    await picture('documents');
  });

  test('b.txt set to always on this computer is downloaded with its bytes', async () => {
    const row = "//ul[@class='entries']/li[span[contains(@class, 'name') and text() = 'b.txt']]";
    await session.click(await session.find(`${row}//option[@value = 'local']`, 'xpath'));
    // The bridge is frozen, so what set_rule sent is read back from the folder's listing.
    await until(
      `const entries = await window.veltoBridge.invoke('list', { path: 'Documents' });
       const entry = entries.find((e) => e.name === 'b.txt');
       return entry && entry.rule === 'local' ? true : null;`,
      'the rule local on Documents\\b.txt',
    );
    await until(
      `const chip = [...document.querySelectorAll('.entries li')]
         .find((li) => li.querySelector('.name')?.textContent === 'b.txt')?.querySelector('.chip');
       return chip && chip.textContent === 'Sur cet ordinateur' ? true : null;`,
      'the chip of b.txt',
    );
    const file = join(sync_root, 'Documents', 'b.txt');
    const state = await poll(
      async () => {
        const value = cloud_state(file);
        return value !== undefined && value.startsWith('hydrated') ? value : undefined;
      },
      `${file} hydrated`,
      WAIT_MS,
    );
    assert.match(state, /^hydrated/);
    assert.equal(readFileSync(file, 'utf8'), seeded);
    await picture('b-local');
  });

  test('the journal says who signed in, and the settings show the account', async () => {
    await open_tab('Activité');
    await until(
      `const logs = document.querySelector('.logs');
       return logs?.textContent.includes('connecté : alice') ? true : null;`,
      'the journal line',
    );
    await picture('activity');
    await open_tab('Réglages');
    const shown = await until(
      `const account = document.querySelector('.settings dl dd');
       const text = document.querySelector('.settings').textContent;
       return account ? { account: account.textContent, text } : null;`,
      'the settings tab',
    );
    assert.equal(shown.account, 'alice');
    assert.match(shown.text, /Version 0\.2\.1/);
    await picture('settings-account');
    await session.execute(
      `const autostart = document.querySelector('.settings input[type=checkbox]').closest('label');
       autostart.nextElementSibling.scrollIntoView();`,
    );
    await picture('settings-version');
  });
}

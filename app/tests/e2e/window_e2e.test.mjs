// The program end to end in its real window: velto-drive --automation under WebKitWebDriver,
// pointed at a development service that holds a seeded account, signed in from the card, its
// sync root on a real mount. The steps run in order, each on the state the previous one left;
// a picture of the window is saved after each one. The last steps start the program again in
// English and with a dark desktop, and look at the window as a person would at its default and
// its smallest size: nothing cut, nothing that scrolls sideways.
//
// Environment (set by app/tests/e2e/CMakeLists.txt, inside scripts/with-test-session.sh with an
// unlocked keyring and a display): VELTO_DRIVE_PROGRAM, VELTO_DEVSERVICE, VELTO_E2E_SEED,
// VELTO_TEST_ARTEFACTS, and the scratch HOME.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync } from 'node:fs';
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

const LONG_NAMES_FOLDER = "Archives de l'association";

// The sizes the window is looked at: its default and its smallest.
const SIZES = [
  [760, 640],
  [560, 480],
];

// What a person would see cut, in the page as it is drawn: every element of the header, the tabs
// and the open panel whose content is wider than its box, unless it is meant to end in an
// ellipsis (the header's status never is: its text must be whole); a panel or the page that
// scrolls sideways; a panel with hardly any height left. Gives the descriptions.
const CUT_ELEMENTS = `
  const describe = (e) => {
    const classes = e.classList.length ? '.' + [...e.classList].join('.') : '';
    return e.tagName.toLowerCase() + classes + ' "' + (e.textContent || '').trim().slice(0, 40) + '"';
  };
  const problems = [];
  const roots = ['header', 'nav.tabs', '.panel'].map((s) => document.querySelector(s));
  if (roots.includes(null)) return ['the header, the tabs or the panel is missing'];
  for (const root of roots) {
    for (const e of [root, ...root.querySelectorAll('*')]) {
      if (!(e instanceof HTMLElement)) continue;
      const style = getComputedStyle(e);
      if (style.display === 'inline' || style.display === 'none') continue;
      const ellipsis = style.textOverflow === 'ellipsis' && !e.matches('header .status');
      if (!ellipsis && e.scrollWidth > e.clientWidth) {
        problems.push(describe(e) + ': ' + e.scrollWidth + ' > ' + e.clientWidth);
      }
      const box = e.getBoundingClientRect();
      if (box.width > 0 && (box.left < 0 || box.right > document.documentElement.clientWidth)) {
        problems.push(describe(e) + ' outside the window: ' + box.left + '..' + box.right);
      }
    }
  }
  const page = document.documentElement;
  if (page.scrollWidth > page.clientWidth) problems.push('the page scrolls sideways');
  const panel = document.querySelector('.panel').getBoundingClientRect();
  if (panel.height < 120) problems.push('the panel is ' + panel.height + ' px high');
  return problems;`;

// The program's page processes: the WebKitWebProcess children of a process running `program`.
function page_processes() {
  const stat_of = (pid) => {
    try {
      const line = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = line.lastIndexOf(')');
      return {
        command: line.slice(line.indexOf('(') + 1, close),
        parent: Number(line.slice(close + 2).split(' ')[1]),
      };
    } catch {
      return null;
    }
  };
  const runs_program = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === program;
    } catch {
      return false;
    }
  };
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => {
      const stat = stat_of(pid);
      return stat !== null && stat.command === 'WebKitWebProces' && runs_program(stat.parent);
    });
}

// The titles of the display's windows, as the X server knows them.
function window_titles() {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  return [...tree.stdout.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)"/gm)].map((found) => found[1]);
}

function steps() {
  let service;
  let master;
  let driver;
  let session;
  let seeded;
  let shot = 0;
  // What the program started by the last restart wrote to standard error.
  let program_log = '';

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

  // Starts the program again, under a driver with `env` added to the test's environment, and
  // waits until it shows the main view (the account signs in from the keyring).
  async function restart(env) {
    // The program ends with its view, sometimes before the driver has heard that the view
    // closed ("no such window"): what counts is that it ended and released its mount.
    await session.close().catch(() => {});
    await driver.stop();
    await poll(async () => (is_mount_point(sync_root) ? undefined : true), 'the mount gone', WAIT_MS);
    program_log = '';
    driver = await start_driver({
      env: { ...process.env, ...env },
      on_stderr: (text) => {
        program_log += text;
      },
    });
    session = await driver.new_session({
      binary: program,
      args: ['--automation', '--master-url', master, '--web-url', master],
    });
    await until("return document.querySelector('header') ? true : null;", 'the main view');
  }

  // The layout checks of one language and scheme: the tabs at each size, the Folders tab in the
  // folder of long names. `tabs` are the labels of the tabs in the page's language.
  async function check_layout(name, tabs) {
    for (const [width, height] of SIZES) {
      await session.set_window_size(width, height);
      await until(
        `return innerWidth === ${width} && innerHeight === ${height} ? true : null;`,
        `the window at ${width} × ${height}`,
      );
      const shown = [];
      await open_tab(tabs.folders);
      await rows_holding([LONG_NAMES_FOLDER], 'the folder of long names');
      shown.push(['top', await session.execute(CUT_ELEMENTS)]);
      await picture(`layout-${name}-${width}x${height}-folders-top`);
      await session.click(
        await session.find(
          `//ul[@class='entries']/li/button[contains(@class, 'name') and text() = "${LONG_NAMES_FOLDER}"]`,
          'xpath',
        ),
      );
      await until(
        "return document.querySelectorAll('.entries li').length === 3 ? true : null;",
        'the rows of the folder of long names',
      );
      shown.push(['long names', await session.execute(CUT_ELEMENTS)]);
      await picture(`layout-${name}-${width}x${height}-folders-long`);
      await open_tab(tabs.settings);
      await until("return document.querySelector('.settings dd') ? true : null;", 'settings');
      shown.push(['settings', await session.execute(CUT_ELEMENTS)]);
      await picture(`layout-${name}-${width}x${height}-settings`);
      await open_tab(tabs.activity);
      await until("return document.querySelector('.logs') ? true : null;", 'activity');
      shown.push(['activity', await session.execute(CUT_ELEMENTS)]);
      await picture(`layout-${name}-${width}x${height}-activity`);
      for (const [where, problems] of shown) {
        assert.deepEqual(problems, [], `${name} at ${width} × ${height}, ${where}`);
      }
    }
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

  const FRENCH_TABS = { folders: 'Dossiers', settings: 'Réglages', activity: 'Activité' };
  const ENGLISH_TABS = { folders: 'Folders', settings: 'Settings', activity: 'Activity' };

  test('in French, light: the header, the tabs and the panels are whole at both sizes', () =>
    check_layout('fr-light', FRENCH_TABS));

  test('in English, light: the same', async () => {
    await restart({ LANGUAGE: 'en_GB:en', GTK_THEME: 'Adwaita' });
    assert.equal(await session.execute('return navigator.language;'), 'en-GB');
    await check_layout('en-light', ENGLISH_TABS);
  });

  test('in French, dark: the same', async () => {
    await restart({ LANGUAGE: 'fr_FR:fr', GTK_THEME: 'Adwaita:dark' });
    assert.equal(
      await session.execute("return matchMedia('(prefers-color-scheme: dark)').matches;"),
      true,
    );
    await check_layout('fr-dark', FRENCH_TABS);
  });

  test('in English, dark: the same', async () => {
    await restart({ LANGUAGE: 'en_GB:en', GTK_THEME: 'Adwaita:dark' });
    await check_layout('en-dark', ENGLISH_TABS);
  });

  // WebDriver reads the dialog's text but cannot answer a dialog the program draws itself (its
  // accept and dismiss reach WebKit's own dialog only): the answers are checked by the window's
  // own test. Then the page's process is killed while it asks, as an out-of-memory kill would;
  // the driver ends its session then ("page crash"), so what follows is seen from outside: the
  // program's log, its processes and the display. Last step: the program is stopped after it.
  test("the sign-out question is the program's own dialog; a page killed while it asks comes back", async () => {
    await open_tab('Settings');
    const sign_out = await session.find(
      "//button[contains(@class, 'danger') and normalize-space() = 'Sign out']",
      'xpath',
    );
    await session.click(sign_out);
    const text = await poll(
      async () => session.dialog_text().catch(() => undefined),
      'the sign-out question',
      WAIT_MS,
    );
    assert.match(text, /^Sign out of this computer\?/);
    const program_windows = () => window_titles().filter((title) => title === 'Velto-Drive');
    const titles = await poll(
      async () => (program_windows().length >= 2 ? window_titles() : undefined),
      'the window and its dialog on the display',
      WAIT_MS,
    );
    assert.ok(!titles.some((title) => title.startsWith('JavaScript')), titles.join(', '));

    const killed = page_processes();
    assert.ok(killed.length > 0, 'no page process found');
    const program_pid = Number(
      readFileSync(`/proc/${killed[0]}/stat`, 'utf8').split(') ')[1].split(' ')[1],
    );
    for (const pid of killed) process.kill(pid, 'SIGKILL');
    await poll(
      async () => (program_log.includes('la page est rechargée') ? true : undefined),
      'the reload in the log',
      WAIT_MS,
    );
    await poll(
      async () => {
        const fresh = page_processes();
        return fresh.length > 0 && fresh.every((pid) => !killed.includes(pid)) ? true : undefined;
      },
      'a new page process',
      WAIT_MS,
    );
    await poll(
      async () => (program_windows().length === 1 ? true : undefined),
      'the question gone with its page',
      WAIT_MS,
    );
    process.kill(program_pid, 'SIGTERM');
    await poll(
      async () => {
        try {
          // A zombie counts as ended: its parent, the driver, reaps it when it likes.
          const stat = readFileSync(`/proc/${program_pid}/stat`, 'utf8');
          return stat.split(') ')[1].startsWith('Z') ? true : undefined;
        } catch {
          return true;
        }
      },
      'the program stopped',
      WAIT_MS,
    );
  });
}

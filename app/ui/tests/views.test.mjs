// The page's frame, sign-in card and header in Chromium, against a fake bridge.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  artefacts_dir,
  browser_for_tests,
  eventually,
  page_manifest,
  text_of,
  until,
} from '../testing/browser.mjs';
import { account, at_utc, signed_in, snapshot } from '../testing/snapshots.mjs';

const WEB_URL = page_manifest().web_url;
const screenshots = artefacts_dir('views');

const run = browser_for_tests();
const signed_out_answers = (fields) => ({ get_state: { ok: snapshot(fields) } });
const signed_in_answers = (fields) => ({ get_state: { ok: signed_in(fields) }, list: { ok: [] } });

const submit = (page) => page.locator('button[type=submit]');

describe('frame', { concurrency: 4 }, () => {
  test('stays blank while get_state fails, renders after a "changed" that succeeds', () =>
    run({ answers: { get_state: { error: 'indisponible' } } }, async ({ page, bridge }) => {
      await bridge.wait_for_calls('plugin:event|listen');
      await bridge.wait_for_calls('get_state');
      assert.equal(await page.locator('#app').innerHTML(), '');

      await bridge.emit('changed');
      await bridge.wait_for_calls('get_state', 2);
      assert.equal(await page.locator('#app').innerHTML(), '');

      await bridge.answer('get_state', { ok: snapshot() });
      await bridge.emit('changed');
      await page.locator('.card').waitFor();
    }));

  test('one get_state at a time: the "changed" that come meanwhile ask for one more', () =>
    run({ answers: signed_out_answers({ username: 'premier' }) }, async ({ page, bridge }) => {
      await page.locator('.card').waitFor();
      await bridge.wait_for_calls('plugin:event|listen');
      await bridge.answer('get_state', { hold: true });
      await bridge.emit('changed');
      await bridge.emit('changed');
      await bridge.emit('changed');
      // The first asks; the two others share the one request that follows it.
      assert.equal((await bridge.calls('get_state')).length, 2);

      // A failure keeps the snapshot shown; the pending request goes once the held one ended.
      await bridge.settle(0, { error: 'perdu' });
      await bridge.wait_for_calls('get_state', 3);
      await page.locator('.card').waitFor();
      await bridge.settle(0, { ok: signed_in() });
      await page.locator('header').waitFor();
      assert.equal((await bridge.calls('get_state')).length, 3);
    }));
});

describe('sign-in card', { concurrency: 4 }, () => {
  test('layout, and the fields start from the snapshot', () =>
    run({ answers: signed_out_answers({ username: 'alice', supported: false }) }, async ({ page }) => {
      await page.locator('.card').waitFor();
      assert.equal(await text_of(page, '.card .brand'), ' Velto-Drive');
      assert.equal(await text_of(page, '.card h1'), 'Connexion à votre espace');
      assert.equal(
        await text_of(page, '.card .alert'),
        "Cette version de l'application ne synchronise pas encore ce système.",
      );
      assert.equal(await page.locator('input[autocomplete=username]').inputValue(), 'alice');
      assert.equal(await page.locator('input[type=password]').inputValue(), '');
      assert.equal(await page.locator('.row input').inputValue(), '/home/a/Velto-Drive');
      assert.equal(await submit(page).textContent(), 'Se connecter');
      assert.equal(
        await text_of(page, '.card p.small'),
        `Pas encore de compte ? Créer un compte sur ${new URL(WEB_URL).hostname}`,
      );
    }));

  test('an empty field calls nothing; spaces are sent as typed', () =>
    run({ answers: signed_out_answers() }, async ({ page, bridge }) => {
      await page.locator('.card').waitFor();
      await submit(page).click();
      await page.locator('input[autocomplete=username]').fill('  ');
      await submit(page).click();
      await page.locator('.row input').fill('');
      await page.locator('input[type=password]').fill(' ');
      await submit(page).click();
      assert.deepEqual(await bridge.calls('login'), []);

      await page.locator('.row input').fill(' /tmp/x ');
      await submit(page).click();
      const [login] = await bridge.wait_for_calls('login');
      assert.deepEqual(login.args, { username: '  ', password: ' ', root: ' /tmp/x ' });
    }));

  test('busy while login runs, a second submission ignored; a rejection shown as sent', () =>
    run({ answers: { ...signed_out_answers(), login: { hold: true } } }, async ({ page, bridge }) => {
      await page.locator('input[autocomplete=username]').fill('alice');
      await page.locator('input[type=password]').fill('faux');
      await submit(page).click();
      await bridge.wait_for_calls('login');
      await eventually(async () => {
        assert.equal(await submit(page).textContent(), 'Connexion…');
        assert.equal(await submit(page).isDisabled(), true);
      });
      await page.locator('input[type=password]').press('Enter');
      await page.locator('form').evaluate((form) => form.requestSubmit());
      assert.equal((await bridge.calls('login')).length, 1);

      await bridge.settle(0, { error: 'Mot de passe incorrect : <b>refusé</b>' });
      await eventually(async () =>
        assert.equal(await text_of(page, '.card .alert'), 'Mot de passe incorrect : <b>refusé</b>'),
      );
      assert.equal(await submit(page).textContent(), 'Se connecter');
      assert.equal(await page.locator('input[type=password]').inputValue(), 'faux');
      assert.equal(await page.locator('input[autocomplete=username]').inputValue(), 'alice');
      await page.screenshot({ path: join(screenshots, 'card-error.png') });

      // The next attempt clears the alert first.
      await submit(page).click();
      await bridge.wait_for_calls('login', 2);
      assert.equal(await page.locator('.card .alert').count(), 0);
    }));

  test('success reloads the state and the main view replaces the card', () =>
    run(
      { answers: { get_state: [{ ok: snapshot() }, { ok: signed_in() }], list: { ok: [] } } },
      async ({ page, bridge }) => {
        await page.locator('input[autocomplete=username]').fill('alice');
        await page.locator('input[type=password]').fill('secret');
        await submit(page).click();
        await page.locator('header').waitFor();
        const keys = (await bridge.calls()).map((c) => c.key).filter((k) => !k.startsWith('plugin:'));
        assert.deepEqual(keys.slice(0, 3), ['get_state', 'login', 'get_state']);
      },
    ));

  test('"Choisir…" puts the synchronised folder inside the picked one', () =>
    run({ answers: signed_out_answers() }, async ({ page, bridge }) => {
      const location = page.locator('.row input');
      const cases = [
        ['/home/a/Documents', '/home/a/Documents/Velto-Drive'],
        ['/mnt/Velto-Drive', '/mnt/Velto-Drive'],
        ['/mnt/velto-drive', '/mnt/velto-drive/Velto-Drive'],
        ['/', '/Velto-Drive'],
        ['/srv/partage/', '/srv/partage/Velto-Drive'],
      ];
      for (const [picked, expected] of cases) {
        await bridge.answer('plugin:dialog|open', { ok: picked });
        const before = await location.inputValue();
        await page.getByText('Choisir…').click();
        await eventually(async () => assert.equal(await location.inputValue(), expected, picked));
        const calls = await bridge.calls('plugin:dialog|open');
        assert.deepEqual(calls.at(-1).args, { directory: true, defaultPath: before });
      }
      assert.deepEqual(await bridge.calls('login'), []);

      // Cancelled or failing: nothing changes.
      for (const outcome of [{ ok: null }, { error: 'pas de portail' }]) {
        await bridge.answer('plugin:dialog|open', outcome);
        const count = (await bridge.calls('plugin:dialog|open')).length;
        await page.getByText('Choisir…').click();
        await bridge.wait_for_calls('plugin:dialog|open', count + 1);
        assert.equal(await location.inputValue(), '/srv/partage/Velto-Drive');
      }
    }));

  test('the sign-up link opens the system browser; the page stays', () =>
    run({ answers: signed_out_answers() }, async ({ page, bridge }) => {
      const address = page.url();
      await page.locator('.card a').click();
      const [call] = await bridge.wait_for_calls('plugin:opener|open_url');
      assert.deepEqual(call.args, { url: `${WEB_URL}/connexion?inscription`, with: null });
      assert.equal(page.url(), address);
      assert.equal(await page.locator('.card').count(), 1);

      // A failing opener changes nothing either.
      await bridge.answer('plugin:opener|open_url', { error: 'aucun navigateur' });
      await page.locator('.card a').click();
      await bridge.wait_for_calls('plugin:opener|open_url', 2);
      assert.equal(page.url(), address);
    }));

  test('a user name with markup is shown as text', () =>
    run(
      { answers: signed_out_answers({ username: '<img src=x onerror=alert(1)>' }) },
      async ({ page }) => {
        const dialogs = [];
        page.on('dialog', (dialog) => {
          dialogs.push(dialog.message());
          dialog.dismiss();
        });
        await page.locator('.card').waitFor();
        assert.equal(
          await page.locator('input[autocomplete=username]').inputValue(),
          '<img src=x onerror=alert(1)>',
        );
        assert.equal(await page.locator('img').count(), 0);
        assert.deepEqual(dialogs, []);
      },
    ));
});

describe('header', { concurrency: 4 }, () => {
  const pill = (page) => page.locator('header .status');

  test('while paused: the pause label in a "paused" pill, "Synchroniser" off, "Reprendre"', () =>
    run(
      { answers: signed_in_answers({ paused: { kind: 'until', until: at_utc(14, 5) } }) },
      async ({ page, bridge }) => {
        await page.locator('header').waitFor();
        assert.equal(await pill(page).textContent(), "En pause jusqu'à 14:05");
        assert.equal(await pill(page).getAttribute('title'), "En pause jusqu'à 14:05");
        assert.equal(await pill(page).getAttribute('class'), 'status paused');
        assert.equal(await page.getByText('Synchroniser').isDisabled(), true);
        await page.getByText('Reprendre').click();
        const [call] = await bridge.wait_for_calls('resume_sync');
        assert.deepEqual(call.args, {});
      },
    ));

  test('status text, status class and brand', async () => {
    const cases = [
      [{ status: '', status_kind: '' }, '…', 'status', 'Velto-Drive'],
      [{ status: 'Synchronisation…', status_kind: 'syncing' }, 'Synchronisation…', 'status syncing', 'Velto-Drive'],
      [{ status: 'x', status_kind: 'ok', account: account({ brand_name: '' }) }, 'x', 'status ok', 'Velto-Drive'],
      [{ status: 'Hors ligne : <i>délai</i>', status_kind: 'offline', account: account({ brand_name: '<b>Acme</b>' }) },
        'Hors ligne : <i>délai</i>', 'status offline', '<b>Acme</b>'],
      [{ paused: { kind: 'manual' }, status_kind: 'error' }, 'En pause', 'status paused', 'Velto-Drive'],
    ];
    await run({ answers: signed_in_answers() }, async ({ page, bridge }) => {
      for (const [fields, text, classes, brand] of cases) {
        await bridge.answer('get_state', { ok: signed_in(fields) });
        await bridge.emit('changed');
        await eventually(async () => {
          assert.equal(await pill(page).textContent(), text);
          assert.equal(await pill(page).getAttribute('class'), classes);
          assert.equal(await text_of(page, 'header .brand'), ` ${brand}`);
        });
        assert.equal(await page.locator('header b, header i').count(), 0);
      }
    });
  });

  test('the three actions call their commands', () =>
    run({ answers: signed_in_answers() }, async ({ page, bridge }) => {
      for (const [label, command] of [
        ['Synchroniser', 'sync_now'],
        ['Espace web', 'open_web'],
        ['Ouvrir le dossier', 'open_root'],
      ]) {
        await bridge.answer(command, { error: 'échec sans effet' });
        await page.getByRole('button', { name: label, exact: true }).click();
        const [call] = await bridge.wait_for_calls(command);
        assert.deepEqual(call.args, {});
      }
      assert.equal(await page.locator('.alert').count(), 0);
    }));

  test('pause menu: toggles, closes on an outside click, each choice sends its minutes', () =>
    run({ answers: signed_in_answers() }, async ({ page, bridge }) => {
      const toggle = page.locator('.dropdown > button');
      const menu = page.getByRole('menu', { name: 'Suspendre la synchronisation' });
      assert.equal(await toggle.textContent(), 'Suspendre ▾');
      assert.equal(await toggle.getAttribute('aria-haspopup'), 'menu');
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');

      await toggle.click();
      await menu.waitFor();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), [
        '30 minutes', '1 heure', '2 heures', '8 heures', "Jusqu'à la reprise",
      ]);
      await page.screenshot({ path: join(screenshots, 'header-menu.png') });
      await toggle.click();
      await menu.waitFor({ state: 'detached' });

      await toggle.click();
      await menu.waitFor();
      await page.locator('.tabs').click();
      await menu.waitFor({ state: 'detached' });
      assert.deepEqual(await bridge.calls('pause'), []);

      const sent = [];
      for (const index of [0, 1, 2, 3, 4]) {
        await toggle.click();
        await menu.getByRole('menuitem').nth(index).click();
        await menu.waitFor({ state: 'detached' });
        const calls = await bridge.wait_for_calls('pause', index + 1);
        sent.push(calls[index].args);
      }
      assert.deepEqual(sent, [
        { minutes: 30 }, { minutes: 60 }, { minutes: 120 }, { minutes: 480 }, { minutes: null },
      ]);
    }));

  test('the window-wide click listener lives only while the menu is open', () =>
    run(
      {
        answers: signed_in_answers(),
        before: (page) =>
          page.addInitScript(() => {
            const live = new Set();
            const add = window.addEventListener;
            const remove = window.removeEventListener;
            window.addEventListener = function (type, listener, options) {
              if (type === 'click') live.add(listener);
              return add.call(this, type, listener, options);
            };
            window.removeEventListener = function (type, listener, options) {
              if (type === 'click') live.delete(listener);
              return remove.call(this, type, listener, options);
            };
            window.__click_listeners = () => live.size;
          }),
      },
      async ({ page, bridge }) => {
        const listeners = () => page.evaluate(() => window.__click_listeners());
        await page.locator('header').waitFor();
        assert.equal(await listeners(), 0);
        await page.locator('.dropdown > button').click();
        await until(async () => (await listeners()) === 1, 'the listener');
        await page.locator('header .brand').click();
        await until(async () => (await listeners()) === 0, 'the listener removed on close');

        // Open, then a pause arrives and the drop-down goes away: the listener goes with it.
        await page.locator('.dropdown > button').click();
        await until(async () => (await listeners()) === 1, 'the listener');
        await bridge.answer('get_state', { ok: signed_in({ paused: { kind: 'manual' } }) });
        await bridge.emit('changed');
        await page.getByText('Reprendre').waitFor();
        await until(async () => (await listeners()) === 0, 'the listener removed with the menu');
      },
    ));
});

describe('languages', { concurrency: 4 }, () => {
  const with_languages = (languages) => (page) =>
    page.addInitScript((languages) => {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => languages });
      Object.defineProperty(Navigator.prototype, 'language', { get: () => languages[0] });
    }, languages);

  test('an en-GB web view shows the English table', async () => {
    await run({ context: { locale: 'en-GB' }, answers: signed_out_answers() }, async ({ page }) => {
      await page.locator('.card').waitFor();
      assert.equal(await text_of(page, '.card h1'), 'Sign in to your space');
      assert.equal(await submit(page).textContent(), 'Sign in');
      assert.equal(await page.getByRole('button', { name: 'Browse…' }).count(), 1);
    });
    await run(
      {
        context: { locale: 'en-GB' },
        answers: signed_in_answers({ status: 'Hors ligne : délai dépassé', status_kind: 'offline' }),
      },
      async ({ page }) => {
        await page.locator('header').waitFor();
        assert.deepEqual(await page.locator('.tabs button').allTextContents(), [
          'Folders', 'Settings', 'Activity',
        ]);
        assert.equal(await text_of(page, '.dropdown > button'), 'Pause ▾');
        // A status that is not a key stays as the program wrote it.
        assert.equal(await text_of(page, 'header .status'), 'Hors ligne : délai dépassé');
      },
    );
    await run(
      { context: { locale: 'en-GB' }, answers: signed_in_answers({ status: 'Synchronisation…' }) },
      async ({ page }) => {
        assert.equal(await text_of(page, 'header .status'), 'Syncing…');
      },
    );
  });

  test('only the first preferred language counts', async () => {
    const cases = [
      [['en-GB', 'fr'], 'Sign in to your space'],
      [['fr-CA'], 'Connexion à votre espace'],
      [['de'], 'Sign in to your space'],
    ];
    for (const [languages, heading] of cases) {
      await run(
        { answers: signed_out_answers(), before: with_languages(languages) },
        async ({ page }) => {
          assert.equal(await text_of(page, '.card h1'), heading, languages.join(', '));
        },
      );
    }
  });
});

describe('look', { concurrency: 4 }, () => {
  const background = (page, selector) =>
    page.locator(selector).first().evaluate((element) => getComputedStyle(element).backgroundColor);

  test('the account colour becomes the accent, and goes again with it', () =>
    run(
      { answers: signed_in_answers({ account: account({ color: '#ff0000' }) }) },
      async ({ page, bridge }) => {
        await page.locator('header').waitFor();
        assert.equal(await background(page, '.btn.primary'), 'rgb(255, 0, 0)');
        await bridge.answer('get_state', { ok: signed_in() });
        await bridge.emit('changed');
        await eventually(async () =>
          assert.equal(await background(page, '.btn.primary'), 'rgb(47, 111, 222)'),
        );
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('style')), '');
      },
    ));

  for (const scheme of ['light', 'dark']) {
    test(`${scheme} scheme: card and header`, async () => {
      const [panel, page_background] =
        scheme === 'dark'
          ? ['rgb(27, 32, 41)', 'rgb(18, 21, 28)']
          : ['rgb(255, 255, 255)', 'rgb(244, 246, 250)'];
      const context = { colorScheme: scheme };
      await run({ context, answers: signed_out_answers() }, async ({ page }) => {
        await page.locator('.card').waitFor();
        assert.equal(await background(page, '.card'), panel);
        assert.equal(await background(page, 'body'), page_background);
        assert.equal(await background(page, '.btn.primary'), 'rgb(47, 111, 222)');
        await page.screenshot({ path: join(screenshots, `card-${scheme}.png`) });
      });
      const long_status = `Hors ligne : ${'le service ne répond pas, nouvel essai dans une minute '.repeat(4)}`;
      await run(
        { context, answers: signed_in_answers({ status: long_status, status_kind: 'offline' }) },
        async ({ page }) => {
          await page.locator('header').waitFor();
          assert.equal(await background(page, 'header'), panel);
          assert.equal(await background(page, 'body'), page_background);
          assert.equal(await background(page, '.btn.primary'), 'rgb(47, 111, 222)');
          const header = await page.locator('header').boundingBox();
          const status = await page.locator('header .status').boundingBox();
          assert.ok(status.width <= header.width * 0.4, `${status.width} of ${header.width}`);
          // A crowded header keeps the brand on one line and its icon whole.
          const icon = await page.locator('header .brand svg').boundingBox();
          assert.deepEqual([icon.width, icon.height], [22, 22]);
          const brand = page.locator('header .brand');
          const line_height = await brand.evaluate((e) => parseFloat(getComputedStyle(e).fontSize) * 1.6);
          assert.ok((await brand.boundingBox()).height < line_height, 'brand on one line');
          assert.equal(
            await page.locator('header .status').evaluate((e) => getComputedStyle(e).color),
            'rgb(183, 121, 31)',
          );
          await page.screenshot({ path: join(screenshots, `header-${scheme}.png`) });
        },
      );
    });
  }
});

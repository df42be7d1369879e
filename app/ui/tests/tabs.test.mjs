// The folders, settings and activity tabs in Chromium, against a fake bridge.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  artefacts_dir,
  browser_for_tests,
  eventually,
  text_of,
  until,
} from '../testing/browser.mjs';
import {
  DEFAULT_EXCLUSIONS,
  account,
  at_utc,
  entry,
  folder,
  signed_in,
} from '../testing/snapshots.mjs';

const screenshots = artefacts_dir('tabs');

const run = browser_for_tests();
const program_calls = async (bridge) =>
  (await bridge.calls()).filter((call) => !call.key.startsWith('plugin:'));

// A small tree: Documents holds Photos and b.txt, Photos holds a.txt.
const TREE = {
  by: 'path',
  cases: {
    '': { ok: [folder('Documents')] },
    Documents: { ok: [folder('Photos', { availability: 'partial' }), entry('b.txt', { size: 1536 })] },
    'Documents\\Photos': { ok: [entry('a.txt', { size: 5, availability: 'local', effective: 'local' })] },
  },
};

async function open_tab(page, label) {
  await page.locator('.tabs button', { hasText: label }).click();
}

const row = (page, name) => page.locator('.entries li', { hasText: name });

describe('folders tab', { concurrency: 4 }, () => {
  test('browses by joined paths and sends rules for the joined item path', () =>
    run({ answers: { get_state: { ok: signed_in() }, list: TREE } }, async ({ page, bridge }) => {
      await row(page, 'Documents').waitFor();
      await row(page, 'Documents').locator('button.name.link').click();
      await row(page, 'Photos').locator('button.name.link').click();
      await row(page, 'a.txt').waitFor();
      assert.deepEqual(
        (await bridge.calls('list')).map((c) => c.args),
        [{ path: '' }, { path: 'Documents' }, { path: 'Documents\\Photos' }],
      );
      assert.deepEqual(await page.locator('.crumbs > *').allTextContents(), [
        'Racine', '›', 'Documents', '›', 'Photos',
      ]);

      const choice = row(page, 'a.txt').locator('select');
      await choice.selectOption('excluded');
      await choice.selectOption('inherit');
      const rules = await bridge.wait_for_calls('set_rule', 2);
      assert.deepEqual(rules.map((c) => c.args), [
        { path: 'Documents\\Photos\\a.txt', rule: 'excluded' },
        { path: 'Documents\\Photos\\a.txt', rule: null },
      ]);
      await page.screenshot({ path: join(screenshots, 'folders-photos.png') });
      // Each accepted rule reloads the folder shortly after.
      await bridge.wait_for_calls('list', 5);

      await page.locator('.crumbs button', { hasText: 'Documents' }).click();
      await row(page, 'b.txt').waitFor();
      await page.locator('.crumbs button', { hasText: 'Racine' }).click();
      await page.locator('.crumbs > *').first().waitFor();
      await eventually(async () => assert.equal(await page.locator('.crumbs > *').count(), 1));
      assert.deepEqual(
        (await bridge.calls('list')).slice(5).map((c) => c.args.path),
        ['Documents', ''],
      );
      await row(page, 'Documents').locator('select').selectOption('local');
      const [, , top_rule] = await bridge.wait_for_calls('set_rule', 3);
      assert.deepEqual(top_rule.args, { path: 'Documents', rule: 'local' });
    }));

  test('rows: icons, sizes of files only, chips unless excluded, markup as text', () =>
    run(
      {
        answers: {
          get_state: { ok: signed_in() },
          list: {
            ok: [
              folder('Archives', { availability: 'partial', rule: 'excluded', effective: 'excluded' }),
              folder('<b>Projets</b>', { availability: 'local' }),
              entry('<img src=x onerror=alert(1)>', { size: 1023 }),
              entry('rapport.pdf', { size: 2 * 1024 * 1024, availability: 'local', effective: 'local' }),
            ],
          },
        },
      },
      async ({ page }) => {
        await row(page, 'rapport.pdf').waitFor();
        const rows = page.locator('.entries li');
        assert.deepEqual(await rows.locator('.name').allTextContents(), [
          'Archives', '<b>Projets</b>', '<img src=x onerror=alert(1)>', 'rapport.pdf',
        ]);
        assert.deepEqual(await rows.locator('.small.muted').allTextContents(), ['1\u202F023 o', '2 Mo']);
        assert.deepEqual(await rows.locator('.chip').allTextContents(), [
          'Sur cet ordinateur', 'Dans le cloud', 'Sur cet ordinateur',
        ]);
        assert.equal(await row(page, 'Archives').locator('.chip').count(), 0);
        assert.equal(await row(page, 'rapport.pdf').locator('.chip').getAttribute('class'), 'chip local');
        assert.equal(await page.locator('.entries svg.icon.folder').count(), 2);
        assert.equal(await page.locator('.entries li > svg.icon:not(.folder)').count(), 2);
        assert.equal(await page.locator('.entries button.name.link').count(), 2);
        assert.equal(await row(page, 'Archives').locator('select').inputValue(), 'excluded');
        assert.equal(await row(page, 'rapport.pdf').locator('select').inputValue(), 'inherit');
        assert.equal(await page.locator('.entries img, .entries b').count(), 0);
        await page.screenshot({ path: join(screenshots, 'folders-rows.png') });
      },
    ));

  test('"Dossier vide." only once an empty answer came', () =>
    run(
      { answers: { get_state: { ok: signed_in() }, list: { hold: true } } },
      async ({ page, bridge }) => {
        await bridge.wait_for_calls('list');
        await page.locator('.panel .crumbs').waitFor();
        assert.equal(await page.locator('.entries').count(), 0);
        assert.equal(await page.getByText('Dossier vide.').count(), 0);
        await bridge.settle(0, { ok: [] });
        await page.getByText('Dossier vide.').waitFor();
      },
    ));

  test('the inherit option names the rule in force, in both languages', async () => {
    const tree = {
      by: 'path',
      cases: {
        '': { ok: [folder('Documents'), entry('x.txt', { effective: 'local' })] },
        Documents: { ok: [entry('a.txt', { effective: 'local' }), entry('c.txt')] },
      },
    };
    const cases = [
      ['fr-FR', ['Réglage par défaut : dans le cloud uniquement', 'Réglage par défaut : toujours sur cet ordinateur'],
        ['Comme le dossier parent : toujours sur cet ordinateur', 'Comme le dossier parent : dans le cloud uniquement'],
        ['Dans le cloud uniquement', 'Toujours sur cet ordinateur', 'Exclu de cet ordinateur']],
      ['en-GB', ['Default setting : cloud only', 'Default setting : always on this computer'],
        ['Same as parent folder : always on this computer', 'Same as parent folder : cloud only'],
        ['Cloud only', 'Always on this computer', 'Excluded from this computer']],
    ];
    for (const [locale, top, inside, choices] of cases) {
      await run(
        { context: { locale }, answers: { get_state: { ok: signed_in() }, list: tree } },
        async ({ page }) => {
          const inherit = page.locator('.entries select option[value=inherit]');
          await row(page, 'x.txt').waitFor();
          assert.deepEqual(await inherit.allTextContents(), top);
          assert.deepEqual(
            (await row(page, 'x.txt').locator('option').allTextContents()).slice(1),
            choices,
          );
          await row(page, 'Documents').locator('button').click();
          await row(page, 'c.txt').waitFor();
          assert.deepEqual(await inherit.allTextContents(), inside);
        },
      );
    }
  });

  test('reloads 400 ms after an accepted rule, not after a refused one', () =>
    run(
      {
        answers: {
          get_state: { ok: signed_in() },
          list: { ok: [entry('a.txt'), entry('b.txt')] },
          set_rule: { ok: null },
        },
        before: (page) => page.clock.install({ time: new Date('2024-01-15T10:00:00Z') }),
      },
      async ({ page, bridge }) => {
        await row(page, 'b.txt').waitFor();
        await page.clock.pauseAt(new Date('2024-01-15T11:00:00Z'));
        const lists = async () => (await bridge.calls('list')).length;
        const loaded = await lists();

        await row(page, 'a.txt').locator('select').selectOption('local');
        await bridge.wait_for_calls('set_rule');
        await page.clock.runFor(399);
        assert.equal(await lists(), loaded);
        await page.clock.runFor(1);
        assert.equal(await lists(), loaded + 1);

        await bridge.answer('set_rule', { error: 'Non connecté' });
        await row(page, 'b.txt').locator('select').selectOption('excluded');
        await bridge.wait_for_calls('set_rule', 2);
        await page.clock.runFor(5_000);
        assert.equal(await lists(), loaded + 1);
        assert.equal(await page.locator('.alert').count(), 0);
      },
    ));

  test('a refused choice stays as clicked until a reload brings the item back', () =>
    run(
      {
        answers: {
          get_state: { ok: signed_in() },
          list: { ok: [entry('a.txt'), entry('b.txt')] },
          set_rule: { error: 'Non connecté' },
        },
      },
      async ({ page, bridge }) => {
        const choice = row(page, 'a.txt').locator('select');
        await choice.selectOption('local');
        await bridge.wait_for_calls('set_rule');
        assert.equal(await choice.inputValue(), 'local');

        // Rows are kept by name: the reload puts the refused choice back on a.txt's own row,
        // and a name that arrives above them moves no item to another row.
        await row(page, 'a.txt').evaluate((li) => {
          li.dataset.kept = 'a.txt';
        });
        await bridge.answer('list', { ok: [entry('0.txt'), entry('a.txt'), entry('b.txt')] });
        await bridge.emit('changed');
        await row(page, '0.txt').waitFor();
        assert.equal(await choice.inputValue(), 'inherit');
        assert.equal(await row(page, 'a.txt').getAttribute('data-kept'), 'a.txt');
      },
    ));

  test('a failed listing keeps the entries under the alert until the next success', () =>
    run(
      { answers: { get_state: { ok: signed_in() }, list: { ok: [entry('a.txt')] } } },
      async ({ page, bridge }) => {
        await row(page, 'a.txt').waitFor();
        await bridge.answer('list', { error: 'Documents\\<b>x</b> inconnu' });
        await bridge.emit('changed');
        await page.locator('.panel .alert').waitFor();
        assert.equal(await text_of(page, '.panel .alert'), 'Documents\\<b>x</b> inconnu');
        assert.equal(await row(page, 'a.txt').count(), 1);
        // The alert stands above the list.
        const alert = await page.locator('.panel .alert').boundingBox();
        const list = await page.locator('.entries').boundingBox();
        assert.ok(alert.y < list.y);

        await bridge.answer('list', { ok: [entry('b.txt')] });
        await bridge.emit('changed');
        await row(page, 'b.txt').waitFor();
        assert.equal(await page.locator('.panel .alert').count(), 0);
      },
    ));

  test('an answer for a folder the user left is dropped; the last for the shown one wins', () =>
    run(
      { answers: { get_state: { ok: signed_in() }, list: { ok: [folder('Documents')] } } },
      async ({ page, bridge }) => {
        await row(page, 'Documents').waitFor();
        await bridge.answer('list', { hold: true });
        await row(page, 'Documents').locator('button').click();
        await bridge.wait_for_calls('list', 2);
        await page.locator('.crumbs button', { hasText: 'Racine' }).click();
        await bridge.wait_for_calls('list', 3);
        await bridge.emit('changed');
        await bridge.wait_for_calls('list', 4);
        const held = (await bridge.calls('list')).slice(1).map((c) => c.args.path);
        assert.deepEqual(held, ['Documents', '', '']);

        // The top's second answer arrives first, then its first one: the first one stays.
        await bridge.settle(2, { ok: [folder('Documents'), folder('Plus tard')] });
        await row(page, 'Plus tard').waitFor();
        await bridge.settle(1, { ok: [folder('Documents'), folder('Arrivée en dernier')] });
        await row(page, 'Arrivée en dernier').waitFor();
        // Documents' listing comes last and is dropped: its names would get the top's path.
        // (The answer is drawn, if at all, before the page answers the next question.)
        await bridge.settle(0, { ok: [entry('b.txt')] });
        assert.equal(await row(page, 'b.txt').count(), 0);
        assert.equal(await row(page, 'Arrivée en dernier').count(), 1);
      },
    ));

  test("a folder's entries are never shown under another folder", () =>
    run(
      { answers: { get_state: { ok: signed_in() }, list: { ok: [folder('Documents'), entry('x.txt')] } } },
      async ({ page, bridge }) => {
        await row(page, 'x.txt').waitFor();
        await bridge.answer('list', { hold: true });
        await row(page, 'Documents').locator('button').click();
        await bridge.wait_for_calls('list', 2);
        await eventually(async () => assert.equal(await page.locator('.crumbs > *').count(), 3));
        assert.equal(await page.locator('.entries').count(), 0);

        // A failure for the new folder shows its text, with no entries of the top under it.
        await bridge.settle(0, { error: 'Documents inconnu' });
        await page.locator('.panel .alert').waitFor();
        assert.equal(await page.locator('.entries').count(), 0);
        assert.equal(await page.getByText('Dossier vide.').count(), 0);

        await bridge.answer('list', { ok: [entry('b.txt')] });
        await bridge.emit('changed');
        await row(page, 'b.txt').waitFor();
        assert.equal(await page.locator('.panel .alert').count(), 0);
      },
    ));

  test('the subscription follows the path and ends when the tab closes', () =>
    run({ answers: { get_state: { ok: signed_in() }, list: TREE } }, async ({ page, bridge }) => {
      await row(page, 'Documents').waitFor();
      await until(async () => (await bridge.listeners()).length === 2, 'two listeners');
      const [app_listener] = await bridge.listeners();
      await bridge.clear_calls();

      await row(page, 'Documents').locator('button').click();
      await row(page, 'b.txt').waitFor();
      await until(async () => (await bridge.calls('plugin:event|listen')).length === 1, 'listen');
      const keys = (await bridge.calls()).map((c) => c.key);
      assert.ok(keys.indexOf('plugin:event|unlisten') < keys.indexOf('plugin:event|listen'), keys.join());
      assert.equal((await bridge.listeners()).length, 2);

      await bridge.clear_calls();
      await bridge.emit('changed');
      await bridge.wait_for_calls('list');
      assert.deepEqual((await bridge.calls('list')).map((c) => c.args.path), ['Documents']);

      await open_tab(page, 'Activité');
      await until(async () => (await bridge.listeners()).length === 1, 'the tab let go');
      assert.deepEqual(await bridge.listeners(), [app_listener]);
      await open_tab(page, 'Dossiers');
      await row(page, 'Documents').waitFor();
      assert.equal(await page.locator('.crumbs > *').count(), 1);
    }));
});

describe('settings tab', { concurrency: 4 }, () => {
  const settings = (fields, answers = {}) => ({
    answers: {
      get_state: { ok: signed_in(fields) },
      list: { ok: [] },
      'plugin:autostart|is_enabled': { ok: false },
      ...answers,
    },
  });

  async function open_settings(page) {
    await open_tab(page, 'Réglages');
    await page.locator('.panel.settings').waitFor();
  }

  test('exclusions: extensions become "*." patterns, duplicates send nothing', () =>
    run(settings({ exclusions: ['*.iso'] }), async ({ page, bridge }) => {
      await open_settings(page);
      const field = page.locator('form.row-inline input');
      const add = page.locator('form.row-inline button');
      assert.equal(await add.isDisabled(), true);
      await field.fill('   ');
      assert.equal(await add.isDisabled(), true);

      const cases = [
        ['bak', '*.bak'],
        ['.log', '*.log'],
        ['  ISO2  ', '*.ISO2'],
        ['*.part', '*.part'],
        ['Cache', '*.Cache'],
        ['node_modules', 'node_modules'],
        ['abcdefghijk', 'abcdefghijk'],
        ['.abcdefghijk', '.abcdefghijk'],
        ['a b', 'a b'],
      ];
      for (const [index, [typed, added]] of cases.entries()) {
        await field.fill(typed);
        await add.click();
        const calls = await bridge.wait_for_calls('set_exclusions', index + 1);
        assert.deepEqual(calls[index].args, { patterns: ['*.iso', added] }, typed);
        assert.equal(await field.inputValue(), '');
      }
      // Each change reloads the state.
      await bridge.wait_for_calls('get_state', cases.length + 1);

      for (const typed of ['ISO', '.Iso', '*.ISO']) {
        await field.fill(typed);
        await field.press('Enter');
        await eventually(async () => assert.equal(await field.inputValue(), ''));
      }
      assert.equal((await bridge.calls('set_exclusions')).length, cases.length);
    }));

  test('exclusions: removing drops every equal pattern; restoring sends null', () =>
    run(
      settings({ exclusions: ['*.iso', '<b>x</b>', '*.iso', '*.ISO'] }),
      async ({ page, bridge }) => {
        await open_settings(page);
        const chips = page.locator('.chips .chip.pattern');
        assert.equal(await chips.count(), 4);
        assert.equal(await chips.nth(1).textContent(), '<b>x</b>×');
        const remove = page.getByRole('button', { name: 'Retirer *.iso' }).first();
        assert.equal(await remove.getAttribute('title'), 'Retirer *.iso');
        await remove.click();
        const [removal] = await bridge.wait_for_calls('set_exclusions');
        assert.deepEqual(removal.args, { patterns: ['<b>x</b>', '*.ISO'] });

        await page.getByText('Rétablir la liste par défaut').click();
        const [, restore] = await bridge.wait_for_calls('set_exclusions', 2);
        assert.deepEqual(restore.args, { patterns: null });
      },
    ));

  test('the restore button shows only for a list other than the default one', async () => {
    const reordered = [...DEFAULT_EXCLUSIONS.slice(1), DEFAULT_EXCLUSIONS[0]];
    const cases = [
      [[...DEFAULT_EXCLUSIONS], 0],
      [reordered, 1],
      [DEFAULT_EXCLUSIONS.slice(1), 1],
      [[], 1],
    ];
    await run(settings({}), async ({ page, bridge }) => {
      await open_settings(page);
      for (const [exclusions, buttons] of cases) {
        await bridge.answer('get_state', { ok: signed_in({ exclusions }) });
        await bridge.emit('changed');
        await eventually(async () => {
          assert.equal(await page.locator('.chips .chip').count(), exclusions.length);
          assert.equal(await page.getByText('Rétablir la liste par défaut').count(), buttons);
        });
      }
    });
  });

  test('usage: text, bars at 90 % and 90.1 %, no maximum', async () => {
    const bar = (page, index) => page.locator('.usage > div').nth(index).locator('.bar');
    await run(
      settings({
        account: account({ used_bytes: 900, max_bytes: 1000, file_count: 901, max_files: 1000, plan: '<i>Pro</i>' }),
      }),
      async ({ page }) => {
        await open_settings(page);
        assert.deepEqual(await page.locator('.settings dl').first().locator('dt, dd').allTextContents(), [
          'Compte', 'alice', 'Forfait', '<i>Pro</i>',
        ]);
        assert.deepEqual(await page.locator('.usage .muted').allTextContents(), [
          '900 o sur 1\u202F000 o', '901 fichiers sur 1\u202F000',
        ]);
        assert.equal(await bar(page, 0).getAttribute('class'), 'bar');
        assert.equal(await bar(page, 0).getAttribute('aria-valuenow'), '90');
        assert.equal(await bar(page, 1).getAttribute('class'), 'bar full');
        assert.equal(await bar(page, 1).getAttribute('aria-valuenow'), '90');
        assert.equal(
          await bar(page, 1).locator('div').evaluate((e) => getComputedStyle(e).backgroundColor),
          'rgb(192, 57, 43)',
        );
        assert.equal(await bar(page, 1).locator('div').evaluate((e) => e.style.width), '90.1%');
        await page.screenshot({ path: join(screenshots, 'settings.png'), fullPage: true });
      },
    );
    await run(
      settings({ account: account({ used_bytes: 1536, max_bytes: null, file_count: 3, max_files: 0 }) }),
      async ({ page }) => {
        await open_settings(page);
        assert.deepEqual(await page.locator('.usage .muted').allTextContents(), ['1,5 Ko', '3 fichiers']);
        assert.equal(await page.locator('.usage .bar').count(), 0);
        assert.equal(await page.getByText('Forfait').count(), 0);
      },
    );
    await run(settings({ account: null }), async ({ page }) => {
      await open_settings(page);
      assert.equal(await page.locator('.usage').count(), 0);
    });
  });

  test('sign-out asks first: cancelled calls nothing, accepted signs out and reloads', () =>
    run(settings({}), async ({ page, bridge }) => {
      await open_settings(page);
      const questions = [];
      let accept = false;
      page.on('dialog', (dialog) => {
        questions.push(dialog.message());
        if (accept) dialog.accept();
        else dialog.dismiss();
      });
      await bridge.clear_calls();
      await page.getByText('Se déconnecter').click();
      await until(async () => questions.length === 1, 'the confirmation');
      assert.equal(
        questions[0],
        "Se déconnecter de cet ordinateur ? Les fichiers déjà téléchargés restent dans le dossier ; ceux qui sont seulement dans le cloud n'y seront plus accessibles.",
      );
      assert.deepEqual(await program_calls(bridge), []);

      accept = true;
      await page.getByText('Se déconnecter').click();
      await bridge.wait_for_calls('get_state');
      assert.deepEqual((await program_calls(bridge)).map((c) => c.key), ['logout', 'get_state']);
    }));

  test('start with the computer: unknown until answered, then switched and asked again', async () => {
    await run(
      settings({}, { 'plugin:autostart|is_enabled': { hold: true } }),
      async ({ page, bridge }) => {
        await open_settings(page);
        const box = page.locator('input[type=checkbox]');
        assert.equal(await box.isDisabled(), true);
        await bridge.wait_for_calls('plugin:autostart|is_enabled');
        await bridge.settle(0, { ok: true });
        await eventually(async () => assert.equal(await box.isDisabled(), false));
        assert.equal(await box.isChecked(), true);

        await bridge.answer('plugin:autostart|is_enabled', { ok: false });
        await box.click();
        await bridge.wait_for_calls('plugin:autostart|is_enabled', 2);
        await eventually(async () => assert.equal(await box.isChecked(), false));
        await box.click();
        await bridge.wait_for_calls('plugin:autostart|is_enabled', 3);
        const keys = (await bridge.calls()).map((c) => c.key).filter((k) => k.startsWith('plugin:autostart'));
        assert.deepEqual(keys, [
          'plugin:autostart|is_enabled',
          'plugin:autostart|disable',
          'plugin:autostart|is_enabled',
          'plugin:autostart|enable',
          'plugin:autostart|is_enabled',
        ]);

        // A switch that fails asks nothing more.
        await bridge.answer('plugin:autostart|enable', { error: 'refusé' });
        await box.click();
        await bridge.wait_for_calls('plugin:autostart|enable', 2);
        assert.equal((await bridge.calls('plugin:autostart|is_enabled')).length, 3);
      },
    );
    await run(
      settings({}, { 'plugin:autostart|is_enabled': { error: 'pas de session' } }),
      async ({ page }) => {
        await open_settings(page);
        const box = page.locator('input[type=checkbox]');
        await eventually(async () => assert.equal(await box.isDisabled(), false));
        assert.equal(await box.isChecked(), false);
      },
    );
  });

  test('version, update text and the update check', () =>
    run(
      settings(
        { update: 'À jour (dernière vérification à 14:05)' },
        { check_update_now: { hold: true } },
      ),
      async ({ page, bridge }) => {
        await open_settings(page);
        const version_row = page.locator('.row-inline', { hasText: 'Version' });
        assert.deepEqual(await version_row.locator('span').allTextContents(), [
          'Version 0.2.1', '· À jour (dernière vérification à 14:05)', '',
        ]);
        const check = page.getByText('Rechercher une mise à jour');
        await check.click();
        await bridge.wait_for_calls('check_update_now');
        await eventually(async () => assert.equal(await check.isDisabled(), true));
        await bridge.settle(0, { error: 'réseau indisponible' });
        await eventually(async () => assert.equal(await check.isDisabled(), false));
        assert.equal(await page.locator('.alert').count(), 0);
        assert.equal(await text_of(page, '.settings dl:last-of-type dd'), '/home/a/Velto-Drive');
      },
    ));

  test('default rule, pause row and the line for this system', () =>
    run(settings({ default_rule: 'local' }), async ({ page, bridge }) => {
      await open_settings(page);
      const radios = page.locator('input[type=radio][name=rule]');
      assert.deepEqual(
        await radios.evaluateAll((inputs) => inputs.map((i) => [i.value, i.checked])),
        [['cloud', false], ['local', true]],
      );
      await bridge.clear_calls();
      // The snapshot reloaded after the call still says "local": the choice follows it.
      await radios.first().click();
      await bridge.wait_for_calls('get_state');
      assert.deepEqual(
        (await program_calls(bridge)).map((c) => [c.key, c.args]),
        [['set_default_rule', { rule: 'cloud' }], ['get_state', {}]],
      );
      await eventually(async () => assert.equal(await radios.nth(1).isChecked(), true));
      assert.equal(
        await page.getByText('Chaque dossier ou fichier peut y déroger').textContent(),
        'Chaque dossier ou fichier peut y déroger (onglet Dossiers).',
      );

      const pause_row = page.locator('.row-inline', { hasText: 'Suspendre la synchronisation' });
      assert.equal(await pause_row.locator('.muted').textContent(), 'Suspendre la synchronisation :');
      await pause_row.getByText('2 heures').click();
      const [pause] = await bridge.wait_for_calls('pause');
      assert.deepEqual(pause.args, { minutes: 120 });

      await bridge.answer('get_state', { ok: signed_in({ paused: { kind: 'until', until: at_utc(9, 5) } }) });
      await bridge.emit('changed');
      const pill = page.locator('.settings .status.paused');
      await pill.waitFor();
      assert.equal(await pill.textContent(), "En pause jusqu'à 09:05");
      await page.locator('.settings').getByText('Reprendre').click();
      await bridge.wait_for_calls('resume_sync');
    }));
});

describe('activity tab', { concurrency: 4 }, () => {
  const activity = (fields, context = {}) => ({
    context,
    answers: { get_state: { ok: signed_in(fields) }, list: { ok: [] } },
  });

  async function open_activity(page) {
    await open_tab(page, 'Activité');
    await page.locator('.panel.activity').waitFor();
  }

  test('transfers, rates and the log; no command', () =>
    run(
      activity({
        up_rate: 0.0,
        down_rate: 1536.5,
        transfers: [
          { id: 1, name: 'vide.txt', upload: true, done: 0, total: 0 },
          { id: 2, name: '<img src=x onerror=alert(1)>', upload: false, done: 50, total: 200 },
          { id: 3, name: 'trop.bin', upload: true, done: 300, total: 200 },
        ],
        logs: ['14:05:00 connecté : <b>alice</b>', '14:04:59 démarrage'],
      }),
      async ({ page, bridge }) => {
        await page.locator('header').waitFor();
        await open_activity(page);
        assert.deepEqual(await page.locator('.rates .rate').allTextContents(), [' 0 o/s', ' 1,5 Ko/s']);
        assert.deepEqual(
          await page.locator('.rates .rate').evaluateAll((r) => r.map((e) => e.title)),
          ['Envoi', 'Réception'],
        );
        const items = page.locator('.transfers li');
        assert.deepEqual(await items.locator('.transfer-head .small').allTextContents(), [
          '0 o / 0 o · 0 %', '50 o / 200 o · 25 %', '300 o / 200 o · 100 %',
        ]);
        assert.deepEqual(await items.locator('.name').allTextContents(), [
          'vide.txt', '<img src=x onerror=alert(1)>', 'trop.bin',
        ]);
        assert.deepEqual(
          await items.locator('.dir').evaluateAll((d) => d.map((e) => [e.className, e.title])),
          [['dir up', 'Envoi'], ['dir down', 'Réception'], ['dir up', 'Envoi']],
        );
        assert.deepEqual(
          await items.locator('.bar').evaluateAll((bars) =>
            bars.map((b) => [b.getAttribute('aria-valuenow'), b.getAttribute('aria-label'), b.firstChild.style.width])),
          [['0', 'vide.txt', '0%'], ['25', '<img src=x onerror=alert(1)>', '25%'], ['100', 'trop.bin', '100%']],
        );
        assert.deepEqual(await page.locator('.logs > div').allTextContents(), [
          '14:05:00 connecté : <b>alice</b>', '14:04:59 démarrage',
        ]);
        assert.equal(await page.locator('.activity img, .activity b').count(), 0);
        await page.screenshot({ path: join(screenshots, 'activity.png') });

        await bridge.clear_calls();
        await bridge.emit('changed');
        await bridge.wait_for_calls('get_state');
        assert.deepEqual((await program_calls(bridge)).map((c) => c.key), ['get_state']);
      },
    ));

  test('no transfer: the pause label or "Aucun transfert en cours."; 200 lines in order', async () => {
    const logs = Array.from({ length: 200 }, (_, i) => `12:00:${String(i % 60).padStart(2, '0')} ligne ${200 - i}`);
    await run(
      activity({ paused: { kind: 'until', until: at_utc(14, 5) }, logs }),
      async ({ page, bridge }) => {
        await page.locator('header').waitFor();
        await open_activity(page);
        assert.equal(await text_of(page, '.activity > p.muted'), "En pause jusqu'à 14:05");
        assert.deepEqual(await page.locator('.logs > div').allTextContents(), logs);

        await bridge.answer('get_state', { ok: signed_in() });
        await bridge.emit('changed');
        await eventually(async () =>
          assert.equal(await text_of(page, '.activity > p.muted'), 'Aucun transfert en cours.'),
        );
        assert.deepEqual(await page.locator('.logs > div').allTextContents(), [
          "Aucune activité pour l'instant.",
        ]);
        assert.equal(await page.locator('.transfers').count(), 0);
      },
    );
    await run(activity({}, { locale: 'en-GB' }), async ({ page }) => {
      await page.locator('header').waitFor();
      await open_tab(page, 'Activity');
      assert.deepEqual(await page.locator('.rates .rate').allTextContents(), [' 0 B/s', ' 0 B/s']);
      assert.equal(await text_of(page, '.activity > p.muted'), 'No transfer in progress.');
    });
  });
});

// The page's language choice, text table and formats, for both languages in one process.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { choose_french_mode } from '../src/language.js';
import { UI_TEXTS, UI_TEXT_ROWS, texts_for } from '../src/texts.js';

const french = texts_for(true);
const english = texts_for(false);

test('french_mode follows the first preferred language only', () => {
  const cases = [
    [['fr-CA'], undefined, true],
    [['en-GB', 'fr'], 'fr-FR', false],
    [[], 'fr-FR', true],
    [[], undefined, true],
    [undefined, undefined, true],
    [[], '', false],
    [[''], 'fr', false],
    [['de'], undefined, false],
    [['FR-be'], undefined, true],
    [['en-US', 'fr-FR'], undefined, false],
  ];
  for (const [languages, language, expected] of cases) {
    assert.equal(choose_french_mode(languages, language), expected, `${languages} / ${language}`);
  }
});

describe('text table', () => {
  test('74 distinct keys, written as the views write them', () => {
    assert.equal(UI_TEXT_ROWS.length, 74);
    assert.equal(UI_TEXTS.size, 74);
    for (const [key, text] of UI_TEXT_ROWS) {
      assert.ok(text.length > 0, key);
      // Typographic apostrophes and non-breaking spaces would make a key the views never hit.
      assert.doesNotMatch(key, /[\u2019\u00a0\u202f]|\.\.\./, key);
    }
    assert.ok(UI_TEXTS.has('Choisir…'));
    assert.ok(UI_TEXTS.has('Pas encore de compte ?'));
    assert.ok(UI_TEXTS.has('Créer un compte sur '));
  });

  test('rows in both languages; a key outside the table is shown unchanged', () => {
    const cases = [
      ['Connexion à votre espace', 'Sign in to your space'],
      ['Se connecter', 'Sign in'],
      ['Synchronisation', 'Syncing'],
      ['Synchronisation…', 'Syncing…'],
      ['Dossiers', 'Folders'],
      ['Suspendre', 'Pause'],
      ["Jusqu'à la reprise", 'Until resumed'],
      ['Hors ligne : délai dépassé', 'Hors ligne : délai dépassé'],
      ['', ''],
      ['constructor', 'constructor'],
    ];
    for (const [key, english_text] of cases) {
      assert.equal(french.translate(key), key);
      assert.equal(english.translate(key), english_text);
    }
  });

  test('placeholders take the arguments by position', () => {
    assert.equal(french.translate('{0} sur {1}', '1 Ko', '2 Ko'), '1 Ko sur 2 Ko');
    assert.equal(english.translate('{0} fichiers sur {1}', 3, 10), '3 of 10 files');
    assert.equal(french.translate('{0} fichiers', 1), '1 fichiers');
    assert.equal(english.translate('{0} fichiers', 1), '1 files');
    assert.equal(english.translate('Retirer {0}', '{1}'), 'Remove {1}');
    assert.equal(french.translate('{1} puis {0}', 'a', 'b'), 'b puis a');
    assert.equal(french.translate('{0} et {1}', 'seul'), 'seul et {1}');
  });

  test('rule labels', () => {
    assert.equal(french.rule_label('local'), 'Toujours sur cet ordinateur');
    assert.equal(english.rule_label('cloud'), 'Cloud only');
    assert.equal(english.rule_label('excluded'), 'Excluded from this computer');
    assert.equal(french.rule_label('inconnue'), 'inconnue');
    assert.equal(english.rule_label('Dossiers'), 'Folders');
  });
});

describe('formats', () => {
  test('sizes in both languages', () => {
    const cases = [
      [0, '0 o', '0 B'],
      [0.4, '0 o', '0 B'],
      [1023, '1\u202F023 o', '1,023 B'],
      [1024, '1 Ko', '1 KB'],
      [1536, '1,5 Ko', '1.5 KB'],
      [1_048_575, '1\u202F024 Ko', '1,024 KB'],
      [1_048_576, '1 Mo', '1 MB'],
      [1.25 * 1024 ** 3, '1,3 Go', '1.3 GB'],
      [2048 * 1024 ** 4, '2\u202F048 To', '2,048 TB'],
    ];
    for (const [bytes, in_french, in_english] of cases) {
      assert.equal(french.format_size(bytes), in_french, String(bytes));
      assert.equal(english.format_size(bytes), in_english, String(bytes));
    }
  });

  test('rates add "/s"', () => {
    assert.equal(french.format_rate(0), '0 o/s');
    assert.equal(english.format_rate(0), '0 B/s');
    assert.equal(french.format_rate(1536.5), '1,5 Ko/s');
  });

  test('times of day are local, two digits, 24-hour', () => {
    const at = (hours, minutes) => new Date(2024, 0, 15, hours, minutes).getTime() / 1000;
    for (const texts of [french, english]) {
      assert.equal(texts.format_time(at(14, 5)), '14:05');
      assert.equal(texts.format_time(at(9, 5)), '09:05');
      assert.equal(texts.format_time(at(0, 0)), '00:00');
    }
  });

  test('pause labels', () => {
    const until = new Date(2024, 0, 15, 14, 5).getTime() / 1000;
    assert.equal(french.pause_label({ kind: 'until', until }), "En pause jusqu'à 14:05");
    assert.equal(english.pause_label({ kind: 'until', until }), 'Paused until 14:05');
    assert.equal(french.pause_label({ kind: 'manual' }), 'En pause');
    assert.equal(english.pause_label({ kind: 'manual' }), 'Paused');
  });
});

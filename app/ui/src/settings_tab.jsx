// The settings tab: account and usage, default rule, pause, exclusions, start with the
// computer, version and update check, location and sign-out.
import { useEffect, useState } from 'preact/hooks';
import {
  autostart_enabled,
  call_command,
  disable_autostart,
  enable_autostart,
  run_command,
} from './bridge.js';
import { PAUSE_CHOICES, format_size, pause_label, translate } from './texts.js';

// One to ten ASCII letters or digits, after an optional dot, name an extension.
const EXTENSION = /^\.?([A-Za-z0-9]{1,10})$/;

// What the exclusion field adds: "iso" and ".iso" become "*.iso" (case kept), anything else
// stays as typed.
export function exclusion_pattern(typed) {
  const extension = EXTENSION.exec(typed);
  return extension ? `*.${extension[1]}` : typed;
}

function same_list(a, b) {
  return a.length === b.length && a.every((pattern, index) => pattern === b[index]);
}

// A command that changes a setting, then the snapshot read again; a failure changes nothing.
function change_setting(name, args, refresh) {
  call_command(name, args).then(refresh, () => {});
}

// A share of `max` as a bar, nothing without a maximum. Above 90 % (strictly) it reads full.
export function UsageBar({ used, max }) {
  if (!max) return null;
  const share = Math.min(100, (used / max) * 100);
  return (
    <div class={share > 90 ? 'bar full' : 'bar'} role="progressbar" aria-valuemin="0"
      aria-valuemax="100" aria-valuenow={Math.round(share)}>
      <div style={{ width: `${share}%` }} />
    </div>
  );
}

export function SettingsTab({ snap, refresh }) {
  // null until the shell answered.
  const [autostart, set_autostart] = useState(null);
  const [new_pattern, set_new_pattern] = useState('');
  const [checking, set_checking] = useState(false);

  function read_autostart() {
    return autostart_enabled().then(
      (enabled) => set_autostart(enabled === true),
      () => set_autostart(false),
    );
  }

  useEffect(() => {
    read_autostart();
  }, []);

  async function toggle_autostart() {
    try {
      await (autostart ? disable_autostart() : enable_autostart());
    } catch {
      return;
    }
    read_autostart();
  }

  async function check_update() {
    set_checking(true);
    try {
      await call_command('check_update_now');
    } catch {
      // The result, failure included, comes back as the snapshot's update text.
    }
    set_checking(false);
  }

  const exclusions = snap.exclusions ?? [];

  function add_exclusion(event) {
    event.preventDefault();
    const typed = new_pattern.trim();
    if (typed === '') return;
    const pattern = exclusion_pattern(typed);
    set_new_pattern('');
    const lower = pattern.toLowerCase();
    if (exclusions.some((p) => p.toLowerCase() === lower)) return;
    change_setting('set_exclusions', { patterns: [...exclusions, pattern] }, refresh);
  }

  function remove_exclusion(pattern) {
    change_setting('set_exclusions', { patterns: exclusions.filter((p) => p !== pattern) }, refresh);
  }

  function sign_out() {
    const question = translate(
      "Se déconnecter de cet ordinateur ? Les fichiers déjà téléchargés restent dans le dossier ; ceux qui sont seulement dans le cloud n'y seront plus accessibles.",
    );
    if (window.confirm(question)) change_setting('logout', {}, refresh);
  }

  const account = snap.account;
  const rule_choices = [
    ['cloud', "Dans le cloud uniquement : visibles, téléchargés à l'ouverture, sans occuper d'espace."],
    ['local', "Toujours sur cet ordinateur : téléchargés d'avance et tenus à jour, disponibles hors connexion."],
  ];

  return (
    <div class="panel settings">
      <h2>{translate('Compte')}</h2>
      <dl>
        <dt>{translate('Compte')}</dt>
        <dd>{snap.username}</dd>
        {account?.plan && [
          <dt key="plan-term">{translate('Forfait')}</dt>,
          <dd key="plan">{account.plan}</dd>,
        ]}
      </dl>
      {account && (
        <div class="usage">
          <div>
            <strong>{translate('Stockage')}</strong>
            <span class="muted">
              {account.max_bytes
                ? translate('{0} sur {1}', format_size(account.used_bytes), format_size(account.max_bytes))
                : format_size(account.used_bytes)}
            </span>
            <UsageBar used={account.used_bytes} max={account.max_bytes} />
          </div>
          <div>
            <strong>{translate('Fichiers')}</strong>
            <span class="muted">
              {account.max_files
                ? translate('{0} fichiers sur {1}', account.file_count.toLocaleString(),
                  account.max_files.toLocaleString())
                : translate('{0} fichiers', account.file_count.toLocaleString())}
            </span>
            <UsageBar used={account.file_count} max={account.max_files} />
          </div>
        </div>
      )}

      <h2>{translate('Synchronisation')}</h2>
      <p class="muted">{translate('Par défaut, les nouveaux fichiers et dossiers sont…')}</p>
      {rule_choices.map(([rule, label]) => (
        <label class="choice" key={rule}>
          <input type="radio" name="rule" value={rule} checked={snap.default_rule === rule}
            onChange={() => change_setting('set_default_rule', { rule }, refresh)} />
          <span>{translate(label)}</span>
        </label>
      ))}
      <p class="small muted">
        {navigator.userAgent.includes('Windows')
          ? translate("Chaque dossier ou fichier peut y déroger (onglet Dossiers, ou clic droit dans l'Explorateur).")
          : translate('Chaque dossier ou fichier peut y déroger (onglet Dossiers).')}
      </p>
      <div class="row-inline">
        {snap.paused ? (
          [
            <span key="pill" class="status paused">{pause_label(snap.paused)}</span>,
            <button key="resume" type="button" class="btn small" onClick={() => run_command('resume_sync')}>
              {translate('Reprendre')}
            </button>,
          ]
        ) : (
          [
            <span key="label" class="muted">
              {translate('Suspendre la synchronisation')}
              {' :'}
            </span>,
            ...PAUSE_CHOICES.map(({ label, minutes }) => (
              <button key={label} type="button" class="btn small"
                onClick={() => run_command('pause', { minutes })}>
                {translate(label)}
              </button>
            )),
          ]
        )}
      </div>

      <h2>{translate('Exclusions')}</h2>
      <p class="small muted">
        {translate(
          "Ces fichiers et dossiers ne sont jamais envoyés (un dossier exclu l'est avec tout son contenu). « * » remplace n'importe quels caractères.",
        )}
      </p>
      <form class="row-inline" onSubmit={add_exclusion}>
        <input type="text" class="grow" value={new_pattern}
          placeholder={translate('Extension (ex. iso) ou motif (ex. *.bak, Cache)')}
          onInput={(e) => set_new_pattern(e.currentTarget.value)} />
        <button type="submit" class="btn" disabled={new_pattern.trim() === ''}>
          {translate('Ajouter')}
        </button>
      </form>
      <div class="chips">
        {exclusions.map((pattern, index) => {
          const remove = translate('Retirer {0}', pattern);
          return (
            <span key={index} class="chip pattern">
              {pattern}
              <button type="button" aria-label={remove} title={remove}
                onClick={() => remove_exclusion(pattern)}>
                ×
              </button>
            </span>
          );
        })}
      </div>
      {!same_list(exclusions, snap.default_exclusions ?? []) && (
        <button type="button" class="btn small"
          onClick={() => change_setting('set_exclusions', { patterns: null }, refresh)}>
          {translate('Rétablir la liste par défaut')}
        </button>
      )}

      <h2>{translate('Application')}</h2>
      <label class="choice">
        <input type="checkbox" checked={autostart === true} disabled={autostart === null}
          onChange={toggle_autostart} />
        <span>{translate("Démarrer Velto-Drive avec l'ordinateur")}</span>
      </label>
      <div class="row-inline">
        <span>{translate('Version {0}', snap.version)}</span>
        {typeof snap.update === 'string' && snap.update !== '' && (
          <span class="small muted">
            {'· '}
            {snap.update}
          </span>
        )}
        <span class="grow" />
        <button type="button" class="btn small" disabled={checking} onClick={check_update}>
          {translate('Rechercher une mise à jour')}
        </button>
      </div>
      <p class="small muted">
        {translate("Les mises à jour s'installent d'elles-mêmes, après les transferts en cours.")}
      </p>
      <dl>
        <dt>{translate('Emplacement')}</dt>
        <dd>{snap.root}</dd>
      </dl>
      <button type="button" class="btn danger" onClick={sign_out}>
        {translate('Se déconnecter')}
      </button>
    </div>
  );
}

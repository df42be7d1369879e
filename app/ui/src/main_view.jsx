// The screen of a signed-in account: header with brand, status and actions, tabs, open panel.
import { useEffect, useState } from 'preact/hooks';
import { run_command } from './bridge.js';
import { BrandIcon } from './icons.jsx';
import { PAUSE_CHOICES, pause_label, translate } from './texts.js';
import { FoldersTab } from './folders_tab.jsx';
import { SettingsTab } from './settings_tab.jsx';
import { ActivityTab } from './activity_tab.jsx';

const TABS = [
  { id: 'folders', label: 'Dossiers' },
  { id: 'settings', label: 'Réglages' },
  { id: 'activity', label: 'Activité' },
];

function status_of(snap) {
  if (snap.paused) return { text: pause_label(snap.paused), kind: 'paused' };
  return { text: translate(snap.status ?? '') || '…', kind: snap.status_kind };
}

export function MainView({ snap, refresh }) {
  const [tab, set_tab] = useState('folders');
  const status = status_of(snap);
  const paused = Boolean(snap.paused);
  // An empty brand name is no brand.
  const brand = snap.account?.brand_name || 'Velto-Drive';

  return (
    <div class="app">
      <header>
        <div class="brand">
          <BrandIcon /> {brand}
        </div>
        <span class={status.kind ? `status ${status.kind}` : 'status'} title={status.text}>
          {status.text}
        </span>
        <span class="grow" />
        {/* The controls go under the brand and the status together when the row is too narrow
            for all of them, so that the status is never squeezed. */}
        <div class="actions">
          <PauseMenu snap={snap} />
          <button type="button" class="btn" disabled={paused}
            onClick={() => run_command('sync_now')}>
            {translate('Synchroniser')}
          </button>
          <button type="button" class="btn" onClick={() => run_command('open_web')}>
            {translate('Espace web')}
          </button>
          <button type="button" class="btn primary" onClick={() => run_command('open_root')}>
            {translate('Ouvrir le dossier')}
          </button>
        </div>
      </header>
      <nav class="tabs">
        {TABS.map(({ id, label }) => (
          <button type="button" key={id} class={id === tab ? 'active' : undefined}
            onClick={() => set_tab(id)}>
            {translate(label)}
          </button>
        ))}
      </nav>
      {tab === 'folders' && <FoldersTab />}
      {tab === 'settings' && <SettingsTab snap={snap} refresh={refresh} />}
      {tab === 'activity' && <ActivityTab snap={snap} />}
    </div>
  );
}

// "Reprendre" while paused, otherwise the drop-down of pause durations.
export function PauseMenu({ snap }) {
  if (snap.paused) {
    return (
      <button type="button" class="btn" onClick={() => run_command('resume_sync')}>
        {translate('Reprendre')}
      </button>
    );
  }
  return <PauseDropdown />;
}

function PauseDropdown() {
  const [open, set_open] = useState(false);

  // While the menu is open any click in the window closes it, a choice's click included (after
  // its call). The toggle's own click does not reach the window.
  useEffect(() => {
    if (!open) return undefined;
    const close = () => set_open(false);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [open]);

  function toggle(event) {
    event.stopPropagation();
    set_open((was_open) => !was_open);
  }

  return (
    <div class="dropdown">
      <button type="button" class="btn" aria-haspopup="menu" aria-expanded={open ? 'true' : 'false'}
        onClick={toggle}>
        {translate('Suspendre')}
        {' ▾'}
      </button>
      {open && (
        <div class="menu" role="menu" aria-label={translate('Suspendre la synchronisation')}>
          {PAUSE_CHOICES.map(({ label, minutes }) => (
            <button type="button" role="menuitem" key={label}
              onClick={() => run_command('pause', { minutes })}>
              {translate(label)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

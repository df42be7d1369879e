// The folders tab: browses the remote tree one folder at a time and sets each item's rule.
import { Component } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call_command } from './bridge.js';
import { FileIcon, FolderIcon } from './icons.jsx';
import { AVAILABILITY_LABELS, RULE_CHOICES, format_size, rule_label, translate } from './texts.js';
import { use_event } from './use_event.js';

// After a rule is accepted the engine applies it shortly; the folder is read again then.
const RELOAD_AFTER_RULE_MS = 400;
const INHERIT = 'inherit';

// The program names an item by the folder names from the top joined with "\" ("" is the top).
function joined(names) {
  return names.join('\\');
}

export function FoldersTab() {
  const [path, set_path] = useState([]);
  // The last successful answer of `list` and the last failure, each with the folder it is for.
  const [listing, set_listing] = useState(null);
  const [failure, set_failure] = useState(null);
  const folder = joined(path);

  // The folder names the tab shows now, null once the tab is closed. An answer of `list` for
  // any other folder is dropped, and a folder's entries are shown under that folder only: they
  // would pair its names with another folder's path (and send rules for items never seen).
  const shown = useRef(path);
  shown.current = path;
  useEffect(() => () => {
    shown.current = null;
  }, []);

  const load = useCallback((listed_folder) => {
    const still_shown = () => shown.current !== null && joined(shown.current) === listed_folder;
    call_command('list', { path: listed_folder }).then(
      (answer) => {
        if (!still_shown()) return;
        set_listing({ folder: listed_folder, entries: answer });
        set_failure(null);
      },
      (reason) => {
        if (still_shown()) set_failure({ folder: listed_folder, text: reason });
      },
    );
  }, []);

  useEffect(() => {
    load(folder);
  }, [folder]);
  use_event('changed', () => load(folder), [folder]);

  const entries = listing !== null && listing.folder === folder ? listing.entries : null;
  const error = failure !== null && failure.folder === folder ? failure.text : null;

  const open_folder = useCallback((name) => set_path((names) => [...names, name]), []);

  // A refused rule shows nothing and schedules no reload.
  const set_rule = useCallback((name, choice) => {
    const item = joined([...shown.current, name]);
    call_command('set_rule', { path: item, rule: choice === INHERIT ? null : choice }).then(
      () =>
        setTimeout(() => {
          if (shown.current !== null) load(joined(shown.current));
        }, RELOAD_AFTER_RULE_MS),
      () => {},
    );
  }, []);

  const at_top = path.length === 0;
  return (
    <div class="panel">
      <div class="crumbs">
        <button type="button" onClick={() => set_path([])}>
          {translate('Racine')}
        </button>
        {path.map((name, index) => [
          <span key={`separator-${index}`}>›</span>,
          <button type="button" key={`folder-${index}`}
            onClick={() => set_path(path.slice(0, index + 1))}>
            {name}
          </button>,
        ])}
      </div>
      <p class="small muted">
        {translate(
          "Contenu présent sur l'ordinateur. Le choix à droite dit ce qui arrive ensuite : « dans le cloud uniquement » laisse Windows libérer la place si besoin, « toujours sur cet ordinateur » garde le contenu et le tient à jour.",
        )}
      </p>
      {error !== null && <div class="alert">{error}</div>}
      {entries !== null && entries.length === 0 && (
        <p class="muted">{translate('Dossier vide.')}</p>
      )}
      {entries !== null && (
        <ul class="entries">
          {entries.map((entry) => (
            <EntryRow key={entry.name} entry={entry} at_top={at_top} on_open={open_folder}
              on_rule={set_rule} />
          ))}
        </ul>
      )}
    </div>
  );
}

function same_entry(a, b) {
  return (
    a.name === b.name &&
    a.is_folder === b.is_folder &&
    a.size === b.size &&
    a.rule === b.rule &&
    a.effective === b.effective &&
    a.availability === b.availability
  );
}

// One item. The folder is read again on every "changed" (about once a second during
// transfers), so a row whose item did not change is not drawn again, unless its choice list
// shows a choice that the item does not hold (a refused rule): then the reload puts it back.
class EntryRow extends Component {
  constructor() {
    super();
    this.choice_list = null;
    this.keep_choice_list = (element) => {
      this.choice_list = element;
    };
    this.open = () => this.props.on_open(this.props.entry.name);
    this.choose = (event) => this.props.on_rule(this.props.entry.name, event.currentTarget.value);
  }

  shouldComponentUpdate(next) {
    return (
      !same_entry(this.props.entry, next.entry) ||
      this.props.at_top !== next.at_top ||
      (this.choice_list !== null && this.choice_list.value !== (next.entry.rule ?? INHERIT))
    );
  }

  render({ entry, at_top }) {
    const inherit_label = `${translate(at_top ? 'Réglage par défaut' : 'Comme le dossier parent')} : ${rule_label(entry.effective).toLowerCase()}`;
    return (
      <li>
        {entry.is_folder ? <FolderIcon class="icon folder" /> : <FileIcon class="icon" />}
        {entry.is_folder ? (
          <button type="button" class="name link" onClick={this.open}>
            {entry.name}
          </button>
        ) : (
          <span class="name">{entry.name}</span>
        )}
        {!entry.is_folder && <span class="small muted">{format_size(entry.size)}</span>}
        {entry.effective !== 'excluded' && (
          <span class={`chip ${entry.availability}`}>
            {translate(AVAILABILITY_LABELS[entry.availability] ?? entry.availability)}
          </span>
        )}
        <select ref={this.keep_choice_list} value={entry.rule ?? INHERIT} onChange={this.choose}>
          <option value={INHERIT}>{inherit_label}</option>
          {RULE_CHOICES.map(({ value, label }) => (
            <option key={value} value={value}>
              {translate(label)}
            </option>
          ))}
        </select>
      </li>
    );
  }
}

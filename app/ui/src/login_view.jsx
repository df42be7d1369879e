// The sign-in card, shown while no account is signed in.
import { useRef, useState } from 'preact/hooks';
import { call_command, open_url, pick_folder } from './bridge.js';
import { BrandIcon } from './icons.jsx';
import { translate } from './texts.js';

const PRODUCT_NAME = 'Velto-Drive';

// The web front end's base address, set by the build (VELTO_WEB_URL, no trailing "/").
const WEB_URL = VELTO_WEB_URL;
const WEB_HOST = new URL(WEB_URL).hostname;
const SIGNUP_URL = `${WEB_URL}/connexion?inscription`;

// The folder the user picked is where the synchronised folder goes; the folder itself is named
// after the product, unless the picked one already is.
export function synced_folder_in(picked) {
  if (picked.endsWith(PRODUCT_NAME)) return picked;
  return picked.endsWith('/') ? picked + PRODUCT_NAME : `${picked}/${PRODUCT_NAME}`;
}

export function LoginView({ snap, refresh }) {
  const [username, set_username] = useState(snap.username ?? '');
  const [password, set_password] = useState('');
  const [root, set_root] = useState(snap.root ?? '');
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState(null);
  // Guards against a second submission before the disabled button is drawn.
  const submitting = useRef(false);

  async function choose_folder() {
    try {
      const picked = await pick_folder(root);
      if (typeof picked === 'string') set_root(synced_folder_in(picked));
    } catch {
      // A picker that fails changes nothing.
    }
  }

  function open_signup(event) {
    event.preventDefault();
    open_url(SIGNUP_URL).catch(() => {});
  }

  async function submit(event) {
    event.preventDefault();
    if (submitting.current) return;
    submitting.current = true;
    set_busy(true);
    set_error(null);
    try {
      await call_command('login', { username, password, root });
      await refresh();
    } catch (reason) {
      set_error(reason);
    } finally {
      submitting.current = false;
      set_busy(false);
    }
  }

  return (
    <div class="login">
      <form class="card" onSubmit={submit}>
        <div class="brand">
          <BrandIcon /> {PRODUCT_NAME}
        </div>
        <h1>{translate('Connexion à votre espace')}</h1>
        <p class="muted">
          {translate(
            "Vos fichiers sont chiffrés sur cet ordinateur avant l'envoi : ni le serveur ni personne d'autre ne peut les lire.",
          )}
        </p>
        {snap.supported === false && (
          <div class="alert">
            {translate("Cette version de l'application ne synchronise pas encore ce système.")}
          </div>
        )}
        <label>
          {translate("Nom d'utilisateur")}
          <input type="text" required autocomplete="username" value={username}
            onInput={(e) => set_username(e.currentTarget.value)} />
        </label>
        <label>
          {translate('Mot de passe')}
          <input type="password" required autocomplete="current-password" value={password}
            onInput={(e) => set_password(e.currentTarget.value)} />
        </label>
        <label>
          {translate('Emplacement du dossier Velto-Drive')}
          <span class="row">
            <input type="text" required value={root}
              onInput={(e) => set_root(e.currentTarget.value)} />
            <button type="button" class="btn" onClick={choose_folder}>
              {translate('Choisir…')}
            </button>
          </span>
        </label>
        {error !== null && <div class="alert">{error}</div>}
        <button type="submit" class="btn primary" disabled={busy}>
          {busy ? translate('Connexion…') : translate('Se connecter')}
        </button>
        <p class="small muted">
          {translate('Pas encore de compte ?')}{' '}
          <a href={SIGNUP_URL} onClick={open_signup}>
            {translate('Créer un compte sur ')}
            {WEB_HOST}
          </a>
        </p>
      </form>
    </div>
  );
}

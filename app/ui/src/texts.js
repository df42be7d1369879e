// Every text the page writes itself, in French with its English table, the choice tables the
// views share, and the formats of sizes, rates, times and pauses. Plain module (no JSX), so the
// node tests load it directly; `texts_for` gives the same functions for either language.
import { french_mode } from './language.js';

// [French key, English text]. Keys are written exactly as the views write them: "…" is U+2026,
// apostrophes and the spaces before ":" and "?" are ASCII.
export const UI_TEXT_ROWS = Object.freeze([
  ["Connexion à votre espace", "Sign in to your space"],
  ["Vos fichiers sont chiffrés sur cet ordinateur avant l'envoi : ni le serveur ni personne d'autre ne peut les lire.", "Your files are encrypted on this computer before they are sent: neither the server nor anyone else can read them."],
  ["Nom d'utilisateur", "Username"],
  ["Mot de passe", "Password"],
  ["Emplacement du dossier Velto-Drive", "Velto-Drive folder location"],
  ["Choisir…", "Browse…"],
  ["Se connecter", "Sign in"],
  ["Connexion…", "Signing in…"],
  ["Pas encore de compte ?", "No account yet?"],
  // Followed by the web front end's host name.
  ["Créer un compte sur ", "Create one on "],
  ["Dossiers", "Folders"],
  ["Réglages", "Settings"],
  ["Activité", "Activity"],
  ["Ouvrir le dossier", "Open folder"],
  ["Espace web", "Web space"],
  ["Synchroniser", "Sync now"],
  ["Dans le cloud uniquement", "Cloud only"],
  ["Toujours sur cet ordinateur", "Always on this computer"],
  ["Exclu de cet ordinateur", "Excluded from this computer"],
  ["Comme le dossier parent", "Same as parent folder"],
  ["Réglage par défaut", "Default setting"],
  ["Sur cet ordinateur", "On this computer"],
  ["Dans le cloud", "In the cloud"],
  ["En partie sur cet ordinateur", "Partly on this computer"],
  ["Dossier vide.", "Empty folder."],
  ["Contenu présent sur l'ordinateur. Le choix à droite dit ce qui arrive ensuite : « dans le cloud uniquement » laisse Windows libérer la place si besoin, « toujours sur cet ordinateur » garde le contenu et le tient à jour.", "Content present on this computer. The choice on the right says what happens next: “cloud only” lets Windows free the space when needed, “always on this computer” keeps the content and keeps it up to date."],
  ["Par défaut, les nouveaux fichiers et dossiers sont…", "By default, new files and folders are…"],
  ["Dans le cloud uniquement : visibles, téléchargés à l'ouverture, sans occuper d'espace.", "Cloud only: visible, downloaded when opened, taking no space."],
  ["Toujours sur cet ordinateur : téléchargés d'avance et tenus à jour, disponibles hors connexion.", "Always on this computer: downloaded ahead and kept up to date, available offline."],
  ["Chaque dossier ou fichier peut y déroger (onglet Dossiers, ou clic droit dans l'Explorateur).", "Each folder or file can differ (Folders tab, or right-click in Explorer)."],
  ["Chaque dossier ou fichier peut y déroger (onglet Dossiers).", "Each folder or file can differ (Folders tab)."],
  ["Démarrer Velto-Drive avec l'ordinateur", "Start Velto-Drive with the computer"],
  ["Emplacement", "Location"],
  ["Compte", "Account"],
  ["Se déconnecter", "Sign out"],
  ["Se déconnecter de cet ordinateur ? Les fichiers déjà téléchargés restent dans le dossier ; ceux qui sont seulement dans le cloud n'y seront plus accessibles.", "Sign out of this computer? Files already downloaded stay in the folder; cloud-only files will no longer be accessible there."],
  ["Aucune activité pour l'instant.", "No activity yet."],
  ["Racine", "Root"],
  ["Cette version de l'application ne synchronise pas encore ce système.", "This version does not sync on this system yet."],
  ["Transferts en cours", "Transfers in progress"],
  ["Aucun transfert en cours.", "No transfer in progress."],
  ["Envoi", "Upload"],
  ["Réception", "Download"],
  ["Journal", "Log"],
  ["Suspendre", "Pause"],
  ["Reprendre", "Resume"],
  ["Suspendre la synchronisation", "Pause syncing"],
  ["30 minutes", "30 minutes"],
  ["1 heure", "1 hour"],
  ["2 heures", "2 hours"],
  ["8 heures", "8 hours"],
  ["Jusqu'à la reprise", "Until resumed"],
  ["En pause jusqu'à {0}", "Paused until {0}"],
  ["En pause", "Paused"],
  ["Synchronisation", "Syncing"],
  ["Stockage", "Storage"],
  ["{0} sur {1}", "{0} of {1}"],
  ["{0} fichiers", "{0} files"],
  ["{0} fichiers sur {1}", "{0} of {1} files"],
  ["Forfait", "Plan"],
  ["Fichiers", "Files"],
  ["Exclusions", "Exclusions"],
  ["Ces fichiers et dossiers ne sont jamais envoyés (un dossier exclu l'est avec tout son contenu). « * » remplace n'importe quels caractères.", "These files and folders are never uploaded (an excluded folder is excluded with all its content). “*” stands for any characters."],
  ["Extension (ex. iso) ou motif (ex. *.bak, Cache)", "Extension (e.g. iso) or pattern (e.g. *.bak, Cache)"],
  ["Ajouter", "Add"],
  ["Rétablir la liste par défaut", "Restore default list"],
  ["Retirer {0}", "Remove {0}"],
  ["Application", "Application"],
  ["Version {0}", "Version {0}"],
  ["Rechercher une mise à jour", "Check for updates"],
  ["Les mises à jour s'installent d'elles-mêmes, après les transferts en cours.", "Updates install automatically, after transfers in progress."],
  ["Démarrage…", "Starting…"],
  ["À jour", "Up to date"],
  ["Synchronisation…", "Syncing…"],
]);

// The table as a map: a Map keeps keys such as "constructor" out of reach of the prototype.
export const UI_TEXTS = new Map(UI_TEXT_ROWS);

// The availability rules a user can choose, in the order of the folder list's options.
export const RULE_CHOICES = Object.freeze([
  { value: 'cloud', label: 'Dans le cloud uniquement' },
  { value: 'local', label: 'Toujours sur cet ordinateur' },
  { value: 'excluded', label: 'Exclu de cet ordinateur' },
]);

// Chip text for an entry's availability in the folder list.
export const AVAILABILITY_LABELS = Object.freeze({
  local: 'Sur cet ordinateur',
  cloud: 'Dans le cloud',
  partial: 'En partie sur cet ordinateur',
});

// Pause durations of the header's menu and the settings tab; null pauses until resumed.
export const PAUSE_CHOICES = Object.freeze([
  { label: '30 minutes', minutes: 30 },
  { label: '1 heure', minutes: 60 },
  { label: '2 heures', minutes: 120 },
  { label: '8 heures', minutes: 480 },
  { label: "Jusqu'à la reprise", minutes: null },
]);

const SIZE_UNITS = { french: ['o', 'Ko', 'Mo', 'Go', 'To'], english: ['B', 'KB', 'MB', 'GB', 'TB'] };

// The texts and formats of one language. Number and time formats are built once: the folder
// list formats one size per row.
export function texts_for(french) {
  const locale = french ? 'fr-FR' : 'en-GB';
  const units = french ? SIZE_UNITS.french : SIZE_UNITS.english;
  const whole_bytes = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
  const one_decimal = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });
  const time_of_day = new Intl.DateTimeFormat(locale, {
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });

  // The key in French, its English text in English (the key itself when the table has none),
  // then "{n}" (one digit) replaced by the n-th argument.
  function translate(key, ...args) {
    const text = french ? key : (UI_TEXTS.get(key) ?? key);
    if (args.length === 0) return text;
    return text.replace(/\{(\d)\}/g, (placeholder, digit) =>
      digit < args.length ? String(args[digit]) : placeholder,
    );
  }

  function rule_label(rule) {
    const choice = RULE_CHOICES.find((c) => c.value === rule);
    return translate(choice ? choice.label : rule);
  }

  // Bytes in the largest unit below 1024 of it (To at most): whole bytes, one decimal at most
  // above, one ASCII space before the unit.
  function format_size(bytes) {
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const number = unit === 0 ? whole_bytes : one_decimal;
    return `${number.format(value)} ${units[unit]}`;
  }

  function format_rate(bytes_per_second) {
    return `${format_size(bytes_per_second)}/s`;
  }

  // Local time of day of a Unix time in seconds, 24-hour "14:05".
  function format_time(unix_seconds) {
    return time_of_day.format(new Date(unix_seconds * 1000));
  }

  function pause_label(pause) {
    if (pause && pause.kind === 'until') {
      return translate("En pause jusqu'à {0}", format_time(pause.until));
    }
    return translate('En pause');
  }

  return { french, translate, rule_label, format_size, format_rate, format_time, pause_label };
}

const page_texts = texts_for(french_mode);
export const { translate, rule_label, format_size, format_rate, format_time, pause_label } =
  page_texts;

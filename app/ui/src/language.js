// The page speaks French unless the web view's first preferred language says otherwise.

// True when the first preferred language (else the language, else "fr"), lower-cased, starts
// with "fr". Later preferred languages are never consulted: ["en-GB", "fr"] is English.
export function choose_french_mode(languages, language) {
  const first = languages && languages.length > 0 ? languages[0] : (language ?? 'fr');
  return String(first ?? '').toLowerCase().startsWith('fr');
}

// Fixed once, when the script loads. Outside a browser (node tests) there is no navigator,
// which reads as French.
export const french_mode = choose_french_mode(
  globalThis.navigator?.languages,
  globalThis.navigator?.language,
);

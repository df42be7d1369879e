// Program records as the window receives them, for the page's tests and benchmark.

export const DEFAULT_EXCLUSIONS = Object.freeze(['*.tmp', '~$*', 'Thumbs.db', '.DS_Store']);

// A UiState with every key, signed out, fresh start; `fields` replace keys.
export function snapshot(fields = {}) {
  return {
    logged_in: false,
    username: null,
    root: '/home/a/Velto-Drive',
    default_rule: 'cloud',
    status: '',
    status_kind: '',
    logs: [],
    supported: true,
    version: '0.2.1',
    paused: null,
    transfers: [],
    up_rate: 0.0,
    down_rate: 0.0,
    account: null,
    exclusions: [...DEFAULT_EXCLUSIONS],
    default_exclusions: [...DEFAULT_EXCLUSIONS],
    update: '',
    ...fields,
  };
}

export function account(fields = {}) {
  return {
    used_bytes: 0,
    file_count: 0,
    max_bytes: null,
    max_files: null,
    plan: null,
    brand_name: null,
    color: null,
    ...fields,
  };
}

// Signed in as alice, syncing done.
export function signed_in(fields = {}) {
  return snapshot({
    logged_in: true,
    username: 'alice',
    status: 'À jour',
    status_kind: 'ok',
    account: account(),
    ...fields,
  });
}

export function entry(name, fields = {}) {
  return {
    availability: 'cloud',
    effective: 'cloud',
    is_folder: false,
    name,
    rule: null,
    size: 0,
    ...fields,
  };
}

export function folder(name, fields = {}) {
  return entry(name, { is_folder: true, availability: 'local', ...fields });
}

// Unix seconds of a time of day on a fixed day, in UTC (the page's tests run in UTC).
export function at_utc(hours, minutes) {
  return Date.UTC(2024, 0, 15, hours, minutes) / 1000;
}

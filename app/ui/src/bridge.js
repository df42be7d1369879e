// The page's only way to the program: the shell's page bridge, `window.veltoBridge`.
//   invoke(key, args) -> Promise of the decoded JSON answer, rejected with the error's text
//   register(fn) -> id; deliver(id, payload) calls fn(payload); unregister(id)
// Program commands go by their bare name; shell operations by their "plugin:" key.

function bridge() {
  return window.veltoBridge;
}

// The text a view shows for a failed call: the bridge rejects with plain text already; anything
// else (a script error on the way) is turned into its message rather than "[object Object]".
function as_error_text(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

function invoke(key, args) {
  return bridge()
    .invoke(key, args)
    .catch((reason) => {
      throw as_error_text(reason);
    });
}

// One of the program's window commands; no argument object means an empty one.
export function call_command(name, args) {
  return invoke(name, args ?? {});
}

// A command whose answer the view does not use and whose failure has no visible effect: what
// it changes comes back through "changed" and a new snapshot.
export function run_command(name, args) {
  call_command(name, args).catch(() => {});
}

// Follows a program event. Answers, once the shell confirmed, a function that forgets the
// handler at once and tells the shell to stop sending.
export async function subscribe_event(event, handler) {
  const handler_id = bridge().register(handler);
  let event_id;
  try {
    event_id = await invoke('plugin:event|listen', { event, handler: handler_id });
  } catch (reason) {
    bridge().unregister(handler_id);
    throw reason;
  }
  return () => {
    bridge().unregister(handler_id);
    invoke('plugin:event|unlisten', { event, eventId: event_id }).catch(() => {});
  };
}

// The system's folder picker, folders only: the chosen path, or null when cancelled.
export function pick_folder(start_folder) {
  return invoke('plugin:dialog|open', { directory: true, defaultPath: start_folder });
}

export function autostart_enabled() {
  return invoke('plugin:autostart|is_enabled', {});
}

export function enable_autostart() {
  return invoke('plugin:autostart|enable', {});
}

export function disable_autostart() {
  return invoke('plugin:autostart|disable', {});
}

// Opens an address with the system's default handler, no particular application.
export function open_url(url) {
  return invoke('plugin:opener|open_url', { url, with: null });
}

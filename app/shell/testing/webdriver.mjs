// A small W3C WebDriver client over node's fetch, for WebKitWebDriver driving the real program:
// the driver starts `velto-drive --automation` (a build with VELTO_AUTOMATION=ON), which offers
// its window's view to the session; scripts then run in the program's own page.
//
//   const driver = await start_driver();
//   const session = await driver.new_session({ binary, args: ['--automation'] });
//   const keys = await session.execute('return Object.keys(await window.veltoBridge.invoke("get_state", {}));');
//   await session.close();   // the view closes and the program ends
//   await driver.stop();
import { spawn } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';

export const DEFAULT_DRIVER = '/usr/bin/WebKitWebDriver';

// How long a step may take before the harness gives up.
const DEADLINE_MS = 60_000;

async function free_port() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it gives a value other than undefined, or fails after the deadline.
export async function poll(probe, what, deadline_ms = DEADLINE_MS) {
  const end = Date.now() + deadline_ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`${what}: not reached within ${deadline_ms} ms`);
    await delay(20);
  }
}

async function request(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(DEADLINE_MS),
  });
  const answer = await response.json();
  if (!response.ok || (answer.value && answer.value.error)) {
    const { error, message } = answer.value ?? {};
    throw new Error(`WebDriver ${method} ${url}: ${error ?? response.status}: ${message ?? ''}`);
  }
  return answer.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  url(path) {
    return `${this.base}/session/${this.id}${path}`;
  }

  // Runs `script` in the page as a function body (it may await; its promise is awaited) with
  // `args` as `arguments`, and gives its result.
  execute(script, args = []) {
    return request('POST', this.url('/execute/sync'), {
      script: `return (async () => { ${script} })();`,
      args,
    });
  }

  // The page's address.
  current_url() {
    return request('GET', this.url('/url'));
  }

  // The id of the first element that `selector` matches (a CSS selector, or an XPath with
  // `using` 'xpath'); fails when none does.
  async find(selector, using = 'css selector') {
    const element = await request('POST', this.url('/element'), { using, value: selector });
    return Object.values(element)[0];
  }

  // Clicks the element as a user would: scrolled into view, then a pointer click at its centre.
  async click(element) {
    await request('POST', this.url(`/element/${element}/click`), {});
  }

  // Types `text` into the element as key strokes, after what it already holds.
  async type(element, text) {
    await request('POST', this.url(`/element/${element}/value`), { text });
  }

  // Resizes the window to `width` × `height` and gives the size it took.
  set_window_size(width, height) {
    return request('POST', this.url('/window/rect'), { width, height });
  }

  // The text of the page's alert or confirm dialog that is open, or an error when none is.
  dialog_text() {
    return request('GET', this.url('/alert/text'));
  }

  // Answers the page's open dialog: accepts it, or dismisses it (a confirm then gives false).
  async answer_dialog(accept) {
    await request('POST', this.url(accept ? '/alert/accept' : '/alert/dismiss'), {});
  }

  // Saves a picture of the window's page, as PNG, to `file`.
  async screenshot(file) {
    const png = await request('GET', this.url('/screenshot'));
    await writeFile(file, Buffer.from(png, 'base64'));
  }

  // Ends the session: the driver closes the view, and the program ends with it.
  async close() {
    await request('DELETE', this.url(''));
  }
}

export class Driver {
  constructor(process, base) {
    this.process = process;
    this.base = base;
  }

  // A session on `binary`, started with `args`.
  async new_session({ binary, args = [] }) {
    const value = await request('POST', `${this.base}/session`, {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
      },
    });
    return new Session(this.base, value.sessionId);
  }

  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    const ended = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.kill('SIGTERM');
    await ended;
  }
}

// Starts the driver on a free loopback port and waits until it answers; the driver and the
// program it starts run with `env` (this process's environment when not given). With
// `on_stderr`, what they write to standard error is also handed to it, as text, piece by piece.
// A port found free may be taken by another program before the driver binds it, which ends the
// driver: it is started again on another port, a few times.
export async function start_driver({
  driver = DEFAULT_DRIVER,
  env = globalThis.process.env,
  on_stderr = null,
} = {}) {
  for (let attempt = 1; ; ++attempt) {
    const port = await free_port();
    const process = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'], {
      stdio: ['ignore', 'inherit', on_stderr ? 'pipe' : 'inherit'],
      env,
    });
    if (on_stderr) {
      process.stderr.on('data', (chunk) => {
        globalThis.process.stderr.write(chunk);
        on_stderr(chunk.toString());
      });
    }
    const base = `http://127.0.0.1:${port}`;
    let ended = false;
    await poll(async () => {
      if (process.exitCode !== null || process.signalCode !== null) {
        if (attempt >= 5) throw new Error(`${driver} ended with ${process.exitCode}`);
        ended = true;
        return true;
      }
      try {
        const status = await request('GET', `${base}/status`);
        return status.ready ? true : undefined;
      } catch {
        return undefined;
      }
    }, `${driver} on port ${port}`);
    if (!ended) return new Driver(process, base);
  }
}

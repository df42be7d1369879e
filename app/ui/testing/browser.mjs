// Shared by the page's browser tests and its benchmark: the built page served on a loopback
// port under the window's content security policy, Debian's Chromium driven by playwright-core,
// and a fake `window.veltoBridge` with scripted answers and a call log.
//
// Environment (set by app/ui/CMakeLists.txt): VELTO_UI_DIST (the built page), VELTO_UI_NODE_MODULES
// (the build tree's npm modules), VELTO_TEST_ARTEFACTS (where screenshots go).
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';

function required_env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ctest or scripts/bench.sh`);
  return value;
}

const require = createRequire(join(resolve(required_env('VELTO_UI_NODE_MODULES')), '..', 'x.js'));
const { chromium } = require('playwright-core');

export const page_dir = resolve(required_env('VELTO_UI_DIST'));

export function artefacts_dir(name) {
  const dir = join(resolve(required_env('VELTO_TEST_ARTEFACTS')), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// What the page build recorded: sizes, the script's hash, the web address it was built with.
export function page_manifest() {
  return JSON.parse(readFileSync(join(page_dir, '..', 'asset_manifest.json'), 'utf8'));
}

// The policy the window serves the page with, its script hash included.
function page_policy() {
  const manifest = page_manifest();
  return (
    "default-src 'self'; " +
    `script-src 'self' ${manifest.script_hashes.join(' ')}; ` +
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost"
  );
}

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the built page on 127.0.0.1; answers { url, close }.
export async function serve_page() {
  const policy = page_policy();
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const relative = normalize(path === '/' ? '/index.html' : path);
    let body;
    try {
      body = readFileSync(join(page_dir, relative));
    } catch {
      // Nothing to serve (the browser's icon request): no content, and no console error.
      response.writeHead(204).end();
      return;
    }
    const type = CONTENT_TYPES[extname(relative)] ?? 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type === 'text/html') headers['content-security-policy'] = policy;
    response.writeHead(200, headers).end(body);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((done) => server.close(done)),
  };
}

// Debian's Chromium; playwright gives each launch a fresh profile folder.
export function launch_browser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its script. Answers come from `data.answers`, keyed by command or
// shell key; each answer is an outcome or a list of outcomes taken in turn (the last one
// stays), and an outcome is { ok: value }, { error: text }, { hold: true } (pending until the
// test releases it) or { by: argument, cases: { value: outcome } }. Keys without an answer
// answer null. Events: "plugin:event|listen" and "|unlisten" are kept in `listeners`.
function install_fake_bridge(data) {
  const calls = [];
  const handlers = new Map();
  const listeners = new Map();
  const held = [];
  let next_id = 1;

  function outcome_for(key, args) {
    let outcome = data.answers[key];
    if (Array.isArray(outcome)) outcome = outcome.length > 1 ? outcome.shift() : outcome[0];
    while (outcome && outcome.by !== undefined) outcome = outcome.cases[args[outcome.by]];
    return outcome ?? { ok: null };
  }

  function answer(outcome) {
    if (outcome.hold) return new Promise((resolve, reject) => held.push({ resolve, reject }));
    if ('error' in outcome) return Promise.reject(outcome.error);
    // A fresh copy each time, as the shell decodes a new JSON text for every answer.
    return Promise.resolve(structuredClone(outcome.ok));
  }

  window.__fake = {
    data,
    calls,
    listeners,
    held,
    emit(event) {
      for (const listener of listeners.values()) {
        if (listener.event === event) window.veltoBridge.deliver(listener.handler, null);
      }
    },
    settle(index, outcome) {
      const [call] = held.splice(index, 1);
      if ('error' in outcome) call.reject(outcome.error);
      else call.resolve(structuredClone(outcome.ok));
    },
  };

  window.veltoBridge = Object.freeze({
    invoke(key, args) {
      calls.push({ key, args: structuredClone(args) });
      if (key === 'plugin:event|listen') {
        const id = next_id++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return Promise.resolve(id);
      }
      if (key === 'plugin:event|unlisten') {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      return answer(outcome_for(key, args));
    },
    register(handler) {
      const id = next_id++;
      handlers.set(id, handler);
      return id;
    },
    unregister(id) {
      handlers.delete(id);
    },
    deliver(id, payload) {
      handlers.get(id)?.(payload);
    },
  });
}

// Polls `probe` until it answers something truthy; fails with `what` after the deadline.
export async function until(probe, what, deadline_ms = 30_000) {
  const end = Date.now() + deadline_ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 10));
  }
}

// Retries the assertions of `check` until they hold; after the deadline its last failure stands.
export async function eventually(check, deadline_ms = 30_000) {
  const end = Date.now() + deadline_ms;
  for (;;) {
    try {
      return await check();
    } catch (failure) {
      if (Date.now() > end) throw failure;
    }
    await new Promise((done) => setTimeout(done, 10));
  }
}

// The node side of the fake bridge of one page.
export class FakeBridge {
  constructor(page) {
    this.page = page;
  }

  calls(key) {
    return this.page.evaluate(
      (key) => window.__fake.calls.filter((c) => key === undefined || c.key === key),
      key,
    );
  }

  clear_calls() {
    return this.page.evaluate(() => {
      window.__fake.calls.length = 0;
    });
  }

  answer(key, outcome) {
    return this.page.evaluate(([key, outcome]) => {
      window.__fake.data.answers[key] = outcome;
    }, [key, outcome]);
  }

  emit(event) {
    return this.page.evaluate((event) => window.__fake.emit(event), event);
  }

  listeners() {
    return this.page.evaluate(() => [...window.__fake.listeners.values()]);
  }

  // Waits until `count` calls of `key` were made; answers them.
  async wait_for_calls(key, count = 1) {
    return until(async () => {
      const calls = await this.calls(key);
      return calls.length >= count && calls;
    }, `${count} call(s) of ${key}`);
  }

  held_count() {
    return this.page.evaluate(() => window.__fake.held.length);
  }

  // Answers the held call at `index` (in the order they were made).
  settle(index, outcome) {
    return this.page.evaluate(([index, outcome]) => window.__fake.settle(index, outcome), [
      index,
      outcome,
    ]);
  }
}

// A fresh context and page on the served page with the fake bridge. `answers` as described at
// install_fake_bridge; `context` goes to newContext (locale, colorScheme, ...); `before` runs
// on the page before it loads (clock, init scripts).
export async function open_page(browser, server, { answers = {}, context = {}, before } = {}) {
  const browser_context = await browser.newContext({
    locale: 'fr-FR',
    timezoneId: 'UTC',
    viewport: { width: 760, height: 640 },
    ...context,
  });
  const page = await browser_context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(new Error(message.text()));
  });
  await page.addInitScript({ content: `(${install_fake_bridge})(${JSON.stringify({ answers })});` });
  if (before) await before(page);
  await page.goto(server.url);
  return { context: browser_context, page, bridge: new FakeBridge(page), errors };
}

// Runs `body` on a fresh page (options of open_page), then checks that the page raised no
// script error and logged no error (a policy violation is logged), and closes the context.
export async function with_page(browser, server, options, body) {
  const opened = await open_page(browser, server, options);
  try {
    await body(opened);
    if (opened.errors.length > 0) throw opened.errors[0];
  } finally {
    await opened.context.close();
  }
}

// For a test file: one browser and one page server for all its cases (started before, stopped
// after them); answers run(options, body), which runs `body` as with_page does.
export function browser_for_tests() {
  let browser;
  let server;
  before(async () => {
    [browser, server] = await Promise.all([launch_browser(), serve_page()]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options, body) => with_page(browser, server, options, body);
}

export function text_of(page, selector) {
  return page.locator(selector).textContent();
}

// The folders tab in Chromium with a folder of 10,000 entries:
//   first render   the built page's FoldersTab drawing the answer of `list`,
//   plain DOM      the same rows built with createElement calls (the floor),
//   reload         the same answer again after a "changed" (the tab reloads on every one,
//                  about once a second during transfers): rows are kept, not rebuilt.
// Each time runs from the answer's arrival to a laid-out list; the median of several rounds,
// each on a fresh page.
//
//   ui_bench [--benchmark_filter=REGEX]    (run by scripts/bench.sh)
import { launch_browser, open_page, serve_page, until } from '../../app/ui/testing/browser.mjs';
import { entry, folder, signed_in } from '../../app/ui/testing/snapshots.mjs';

const ENTRIES = 10_000;
const ROUNDS = 5;
const RELOADS_PER_ROUND = 3;
const NAME = 'FoldersTab';

const filter = process.argv.find((a) => a.startsWith('--benchmark_filter='));
if (filter && !new RegExp(filter.split('=')[1]).test(NAME)) process.exit(0);

function answer() {
  const rules = [null, null, null, 'local', 'cloud', 'excluded'];
  const availability = ['cloud', 'local', 'partial'];
  return Array.from({ length: ENTRIES }, (_, i) => {
    const fields = {
      rule: rules[i % rules.length],
      effective: rules[i % rules.length] ?? 'cloud',
      availability: availability[i % availability.length],
    };
    const name = `élément ${String(i).padStart(5, '0')}${i < 1000 ? '' : '.dat'}`;
    return i < 1000 ? folder(name, fields) : entry(name, { size: i * 7919, ...fields });
  });
}

// In the page: answers the held `list` call with a copy of `entries` (as the shell hands the
// page a freshly decoded answer) and measures until the list is laid out. The rows are drawn in
// one microtask after the answer; when they change the DOM a mutation observer sees the end of
// that task (the list arrives in the panel whole), otherwise (rows kept) a message posted after
// it does.
function answer_and_measure({ count, rows_change }) {
  const entries = structuredClone(window.__entries);
  const [call] = window.__fake.held.splice(0, 1);
  return new Promise((done, fail) => {
    let start;
    const finish = () => {
      const dom = performance.now();
      document.body.offsetHeight;
      const laid_out = performance.now();
      if (document.querySelectorAll('.entries li').length !== count) fail(new Error('rows missing'));
      done({ dom: dom - start, laid_out: laid_out - start });
    };
    if (rows_change) {
      const observer = new MutationObserver(() => {
        if (!document.querySelector('.entries li')) return;
        observer.disconnect();
        finish();
      });
      // The panel's own children only: observing the whole subtree would record every node
      // Preact inserts and slow it down.
      observer.observe(document.querySelector('.panel'), { childList: true });
    }
    start = performance.now();
    call.resolve(entries);
    if (!rows_change) {
      // Runs once every microtask queued by the answer, the redraw included, has run.
      const channel = new MessageChannel();
      channel.port1.onmessage = finish;
      channel.port2.postMessage(null);
    }
  });
}

// In the page: the same rows as FoldersTab draws them, with plain DOM calls.
function plain_dom(count) {
  const entries = structuredClone(window.__entries);
  const start = performance.now();
  const svg_ns = 'http://www.w3.org/2000/svg';
  const sizes = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 1 });
  const bytes = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });
  const units = ['o', 'Ko', 'Mo', 'Go', 'To'];
  const size_text = (n) => {
    let unit = 0;
    while (n >= 1024 && unit < 4) {
      n /= 1024;
      unit += 1;
    }
    return `${(unit ? sizes : bytes).format(n)} ${units[unit]}`;
  };
  const chips = { local: 'Sur cet ordinateur', cloud: 'Dans le cloud', partial: 'En partie sur cet ordinateur' };
  const labels = { cloud: 'Dans le cloud uniquement', local: 'Toujours sur cet ordinateur', excluded: 'Exclu de cet ordinateur' };
  const element = (tag, class_name, text) => {
    const e = document.createElement(tag);
    if (class_name) e.className = class_name;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const icon = (is_folder) => {
    const svg = document.createElementNS(svg_ns, 'svg');
    svg.setAttribute('class', is_folder ? 'icon folder' : 'icon');
    svg.setAttribute('width', '18');
    svg.setAttribute('height', '18');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('fill', is_folder ? 'currentColor' : 'none');
    if (!is_folder) {
      svg.setAttribute('stroke', 'currentColor');
      svg.setAttribute('stroke-width', '1.6');
      svg.setAttribute('stroke-linejoin', 'round');
    }
    const path = document.createElementNS(svg_ns, 'path');
    path.setAttribute('d', is_folder
      ? 'M3 6.5A2.5 2.5 0 0 1 5.5 4h3.6c.6 0 1.2.25 1.6.7L12.2 6H18.5A2.5 2.5 0 0 1 21 8.5v9a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z'
      : 'M7 3h7l5 5v11.5A1.5 1.5 0 0 1 17.5 21h-10A1.5 1.5 0 0 1 6 19.5v-15A1.5 1.5 0 0 1 7.5 3z M14 3v5h5');
    svg.append(path);
    return svg;
  };

  const list = element('ul', 'entries');
  for (const e of entries) {
    const li = element('li');
    li.append(icon(e.is_folder));
    if (e.is_folder) {
      const name = element('button', 'name link', e.name);
      name.type = 'button';
      name.addEventListener('click', () => {});
      li.append(name);
    } else {
      li.append(element('span', 'name', e.name), element('span', 'small muted', size_text(e.size)));
    }
    if (e.effective !== 'excluded') li.append(element('span', `chip ${e.availability}`, chips[e.availability]));
    const select = element('select');
    select.append(element('option', '', `Réglage par défaut : ${labels[e.effective].toLowerCase()}`));
    select.firstChild.value = 'inherit';
    for (const value of ['cloud', 'local', 'excluded']) {
      const option = element('option', '', labels[value]);
      option.value = value;
      select.append(option);
    }
    select.value = e.rule ?? 'inherit';
    select.addEventListener('change', () => {});
    li.append(select);
    list.append(li);
  }
  const app = element('div', 'app');
  const panel = element('div', 'panel');
  panel.append(list);
  app.append(panel);
  document.getElementById('app').append(app);
  const dom = performance.now();
  document.body.offsetHeight;
  const laid_out = performance.now();
  if (document.querySelectorAll('.entries li').length !== count) throw new Error('rows missing');
  return { dom: dom - start, laid_out: laid_out - start };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const entries = answer();
const [browser, server] = await Promise.all([launch_browser(), serve_page()]);
const times = { plain: [], first: [], reload: [] };
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    // The floor: a page whose program never answers, so only the style sheet is there.
    {
      const { context, page } = await open_page(browser, server, { answers: { get_state: { hold: true } } });
      await page.evaluate((e) => {
        window.__entries = e;
      }, entries);
      times.plain.push(await page.evaluate(plain_dom, ENTRIES));
      await context.close();
    }
    const { context, page, bridge } = await open_page(browser, server, {
      answers: { get_state: { ok: signed_in() }, list: { hold: true } },
    });
    await page.evaluate((e) => {
      window.__entries = e;
    }, entries);
    await bridge.wait_for_calls('list');
    times.first.push(await page.evaluate(answer_and_measure, { count: ENTRIES, rows_change: true }));
    await page.evaluate(() => {
      document.querySelector('.entries li').dataset.kept = 'yes';
    });
    for (let reload = 0; reload < RELOADS_PER_ROUND; reload += 1) {
      await bridge.emit('changed');
      await until(async () => (await bridge.held_count()) === 1, 'the reload');
      times.reload.push(await page.evaluate(answer_and_measure, { count: ENTRIES, rows_change: false }));
    }
    const kept = await page.evaluate(() => document.querySelector('.entries li').dataset.kept);
    if (kept !== 'yes') throw new Error('the reload rebuilt the rows');
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}

const report = (key) => ({
  dom: median(times[key].map((t) => t.dom)),
  laid_out: median(times[key].map((t) => t.laid_out)),
});
const plain = report('plain');
const first = report('first');
const reload = report('reload');
const ms = (t) => `${t.toFixed(1).padStart(7)} ms`;
const row = (label, t, ratio = '') =>
  console.log(`  ${label.padEnd(22)}${ms(t.laid_out)}  (script and DOM ${ms(t.dom)})${ratio}`);
console.log(`== ${NAME}: ${ENTRIES.toLocaleString('en')} entries, median of ${ROUNDS} rounds, until laid out`);
row('plain DOM', plain);
row('FoldersTab first', first,
  `  ${(first.laid_out / plain.laid_out).toFixed(2)}x plain DOM (aim <= 1.5x; script and DOM ${(first.dom / plain.dom).toFixed(2)}x)`);
row('FoldersTab reload', reload,
  `  ${(reload.laid_out / first.laid_out).toFixed(2)}x first (aim <= 0.25x; script and DOM ${(reload.dom / first.dom).toFixed(2)}x)`);

// The page's coalescing of its state requests: one in flight, one pending, none lost.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { coalesced } from '../src/coalesced.js';

// A task whose runs the test ends one by one.
function held_task() {
  const runs = [];
  const task = () =>
    new Promise((resolve, reject) => {
      runs.push({ resolve, reject });
    });
  return { runs, task };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('calls during a run share one more run after it', async () => {
  const { runs, task } = held_task();
  const run = coalesced(task);
  const first = run();
  const during = [run(), run(), run()];
  await settle();
  assert.equal(runs.length, 1);
  runs[0].resolve('premier');
  assert.equal(await first, 'premier');
  await settle();
  assert.equal(runs.length, 2, 'one more run for every call made during the first');
  runs[1].resolve('second');
  assert.deepEqual(await Promise.all(during), ['second', 'second', 'second']);
  // Idle again: the next call starts a run of its own at once.
  const later = run();
  await settle();
  assert.equal(runs.length, 3);
  runs[2].resolve('troisième');
  assert.equal(await later, 'troisième');
});

test('a failed run still lets the pending one go, and its callers see the failure', async () => {
  const { runs, task } = held_task();
  const run = coalesced(task);
  const first = run();
  const pending = run();
  await settle();
  runs[0].reject(new Error('refusé'));
  await assert.rejects(first, /refusé/);
  await settle();
  assert.equal(runs.length, 2);
  runs[1].resolve('repris');
  assert.equal(await pending, 'repris');
});

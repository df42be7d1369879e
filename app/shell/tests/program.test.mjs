// The program's start when it cannot run: no display, an argument it does not know, a profile
// it cannot use.
//
// Environment (set by app/shell/CMakeLists.txt, inside scripts/with-test-session.sh):
// VELTO_DRIVE_PROGRAM (the program), VELTO_AUTOMATION_BUILD (1 when it was built for automated
// tests).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

const program = process.env.VELTO_DRIVE_PROGRAM;

function run(args, env) {
  return spawnSync(program, args, { encoding: 'utf8', timeout: 60_000, env });
}

test('without a display the program says why it cannot start and ends with 1', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const started = run(['--minimized'], env);
  assert.equal(started.status, 1, started.stderr);
  assert.match(started.stderr, /^démarrage de l'application: affichage inaccessible \(aucun\)$/m);
});

test('an argument the program does not know ends it with 2 before anything starts', () => {
  const started = run(['--nope'], process.env);
  assert.equal(started.status, 2, started.stderr);
  assert.equal(started.stderr, 'argument inconnu : --nope\n');
});

test('only a build for automated tests takes the service addresses, each with its value', () => {
  const automation = process.env.VELTO_AUTOMATION_BUILD === '1';
  for (const argument of ['--master-url', '--web-url']) {
    const started = run(['--minimized', argument], process.env);
    assert.equal(started.status, 2, started.stderr);
    assert.equal(
      started.stderr,
      automation ? `adresse manquante après ${argument}\n` : `argument inconnu : ${argument}\n`,
    );
  }
});

test('a profile name it cannot use ends it with 2 before anything starts', () => {
  for (const profile of ['work_2', 'x.y', 'a b']) {
    const started = run(['--minimized'], { ...process.env, DRIVEVELTO_PROFILE: profile });
    assert.equal(started.status, 2, started.stderr);
    assert.equal(
      started.stderr,
      `profil inutilisable : « ${profile} » (DRIVEVELTO_PROFILE n'admet que les lettres A à Z, ` +
        "a à z, les chiffres et « - »)\n",
    );
  }
});

test('started as its own guard of cloud-only files the program runs no application', () => {
  // Only a connection starts the guard, with its folder and socket; any other call of it ends
  // with 2 at once, whether or not a desktop is there.
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const args of [['--cloudfiles-guard'], ['--cloudfiles-guard', '--root', 'relatif']]) {
    const started = run(args, env);
    assert.equal(started.status, 2, started.stderr);
    assert.equal(started.stderr, '');
  }
});

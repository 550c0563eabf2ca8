'use strict';
// What the tarball holds, from `npm pack --dry-run --ignore-scripts` (its
// prepack, which builds the prebuilds, is `npm run test:pack`'s), and the
// package.json that scripts/prepack.js makes for it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { repo } = require('./harness');
const { npmCommand } = require(path.join(repo, 'scripts', 'node-lines.js'));
const { packedScripts } = require(path.join(repo, 'scripts', 'prepack.js'));

const pkg = JSON.parse(fs.readFileSync(path.join(repo, 'package.json'), 'utf8'));

function packedNames() {
  const npm = npmCommand();
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (/^npm_config_/i.test(key)) delete env[key];
  const run = spawnSync(npm.command, [...npm.args, 'pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: repo, env, encoding: 'utf8' });
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
  return JSON.parse(run.stdout)[0].files.map((file) => file.path);
}

test('the tarball holds the documents a user needs, not those of the repository itself', () => {
  const names = packedNames();
  const docs = names.filter((name) => name.startsWith('docs/')).sort();
  assert.deepEqual(docs, ['docs/api.md', 'docs/backend-contract.md', 'docs/exit.md', 'docs/runtimes.md', 'docs/troubleshooting.md']);
  for (const name of ['README.md', 'CHANGELOG.md', 'LICENSE', 'package.json', 'index.d.ts', 'scripts/install.js', 'scripts/build.js']) {
    assert.ok(names.includes(name), `${name} missing from ${names.join(', ')}`);
  }
  // Every document the shipped ones link to ships too, or the link says it
  // is the repository's.
  for (const doc of [...docs, 'README.md']) {
    const text = fs.readFileSync(path.join(repo, doc), 'utf8');
    for (const [, target] of text.matchAll(/\]\(((?:\.\.\/|docs\/)?[\w-]+\.md)(?:#[^)]*)?\)/g)) {
      const linked = path.posix.normalize(path.posix.join(path.posix.dirname(doc), target));
      if (names.includes(linked)) continue;
      const line = text.split('\n').find((l) => l.includes(`](${target}`));
      assert.match(line, /in the repository/, `${doc} links to ${linked}, which the tarball does not hold: ${line}`);
    }
  }
});

test("the tarball's package.json keeps only the scripts that run a file it ships", () => {
  const names = packedNames();
  const kept = packedScripts(pkg);
  assert.deepEqual(kept, { install: 'node scripts/install.js' });
  const left = Object.entries(pkg.scripts).filter(([name]) => !(name in kept));
  assert.ok(left.length > 0);
  for (const [name, command] of left) {
    const file = /^node (\S+)/.exec(command);
    assert.ok(file === null || !names.includes(path.posix.normalize(file[1])), `${name} (${command}) runs a shipped file but is left out`);
  }
  assert.equal(pkg.scripts.postpack, 'node scripts/prepack.js --restore');
});

// KORVANE_PACK_LINES: which lines `npm pack` builds prebuilds of.
{
  const pinned = JSON.parse(fs.readFileSync(path.join(repo, 'scripts', 'node-lines.json'), 'utf8')).lines;
  const current = Number(process.versions.node.split('.')[0]);
  const pinnedCurrent = pinned.some((entry) => entry.line === current);
  for (const row of [
    { value: undefined, lines: pinned },
    { value: '', lines: pinned },
    { value: 'current', lines: [{ line: current, node: 'system' }], skip: !pinnedCurrent && `Node ${current} is not a pinned line` },
    { value: '20, 24', lines: pinned.filter((entry) => entry.line === 20 || entry.line === 24) },
    { value: '23', error: /node-lines: line 23 is not in scripts\/node-lines\.json/ },
  ]) {
    test(`KORVANE_PACK_LINES=${row.value === undefined ? '(unset)' : JSON.stringify(row.value)}`, { skip: row.skip }, () => {
      const env = { ...process.env };
      delete env.KORVANE_PACK_LINES;
      if (row.value !== undefined) env.KORVANE_PACK_LINES = row.value;
      const run = spawnSync(
        process.execPath,
        ['-e', `console.log(JSON.stringify(require(${JSON.stringify(path.join(repo, 'scripts', 'prepack.js'))}).packLines()))`],
        { env, encoding: 'utf8' },
      );
      if (row.error) {
        assert.notEqual(run.status, 0);
        assert.match(run.stderr, row.error);
      } else {
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(JSON.parse(run.stdout), row.lines);
      }
    });
  }
}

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
  // Every file or folder the shipped documents link to ships too: an
  // installed document has nothing else beside it.
  for (const doc of [...docs, 'README.md']) {
    const text = fs.readFileSync(path.join(repo, doc), 'utf8');
    for (const [, target] of text.matchAll(/\]\(([^)#\s]+)(?:#[^)]*)?\)/g)) {
      if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;
      const linked = path.posix.normalize(path.posix.join(path.posix.dirname(doc), target)).replace(/\/$/, '');
      const line = text.split('\n').find((l) => l.includes(`](${target}`));
      assert.ok(names.includes(linked) || names.some((name) => name.startsWith(`${linked}/`)), `${doc} links to ${linked}, which the tarball does not hold: ${line}`);
    }
  }
});

test('the metadata names no file where a URL belongs, and the version has its dated changelog entry', () => {
  for (const [field, value] of [['homepage', pkg.homepage], ['bugs', pkg.bugs && (pkg.bugs.url ?? pkg.bugs)], ['repository', pkg.repository && (pkg.repository.url ?? pkg.repository)]]) {
    if (value === undefined) continue;
    assert.match(String(value), /^(https?|git\+https?|git\+ssh|ssh):\/\//, `${field}: ${JSON.stringify(value)} is no URL that npm ${field === 'homepage' ? 'docs' : field === 'bugs' ? 'bugs' : 'repo'} can open`);
  }
  const changelog = fs.readFileSync(path.join(repo, 'CHANGELOG.md'), 'utf8');
  const newest = /^## (.*)$/m.exec(changelog)[1];
  assert.match(newest, new RegExp(`^${pkg.version.replace(/\./g, '\\.')} \\(\\d{4}-\\d{2}-\\d{2}\\)$`), `the newest changelog entry is "${newest}", not version ${pkg.version} with its date`);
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

// Files below `dir` with their sizes and times, to see that nothing changed.
// Under `npm run test:node-lines` the running suite writes its own TAP
// output to build-lines/<version>/test.log (test-napi.log over the Node-API
// build) meanwhile: those are left out.
const ownLogs = ['test.log', 'test-napi.log'].map((name) => path.join('build-lines', `v${process.versions.node}`, name));
function snapshot(dir) {
  const seen = {};
  const walk = (at) => {
    let entries;
    try {
      entries = fs.readdirSync(at, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (!ownLogs.includes(path.relative(repo, full))) {
        const stat = fs.statSync(full);
        seen[path.relative(repo, full)] = `${stat.size} ${stat.mtimeMs}`;
      }
    }
  };
  walk(dir);
  return seen;
}

test('npm pack --dry-run, with its prepack, builds and writes nothing', () => {
  const watched = ['prebuilds', 'build-lines'].map((name) => path.join(repo, name));
  const before = { files: watched.map(snapshot), manifest: fs.readFileSync(path.join(repo, 'package.json'), 'utf8') };
  const npm = npmCommand();
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (/^npm_/i.test(key)) delete env[key];
  const run = spawnSync(npm.command, [...npm.args, 'pack', '--dry-run', '--json'], { cwd: repo, env, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
  assert.match(run.stderr, /prepack: a dry run: nothing is built, fetched, set aside or rewritten/);
  assert.doesNotMatch(run.stderr, /running npm run prebuild|gyp info/);
  assert.deepEqual({ files: watched.map(snapshot), manifest: fs.readFileSync(path.join(repo, 'package.json'), 'utf8') }, before);
});

test('scripts/test.js --help prints its usage and runs nothing', () => {
  const run = spawnSync(process.execPath, [path.join(repo, 'scripts', 'test.js'), '--help'], { cwd: repo, encoding: 'utf8', timeout: 10000 });
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /^usage: npm test/);
  assert.doesNotMatch(run.stdout, /^== /m);
  const wrong = spawnSync(process.execPath, [path.join(repo, 'scripts', 'test.js'), '--no-such-option'], { cwd: repo, encoding: 'utf8', timeout: 10000 });
  assert.equal(wrong.status, 2);
  assert.match(wrong.stderr, /unknown argument --no-such-option\nusage: npm test/);
});

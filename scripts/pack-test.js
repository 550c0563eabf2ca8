'use strict';
// `npm run test:pack [LINE...]`: packs the package (`npm pack`) and, for each
// line of scripts/node-lines.json, installs the tarball into a fresh
// application folder with a PATH that holds only node, npm, sh and env (no
// C/C++ compiler, no make, no python3), then there:
//   - `require('korvane')` loads the line's prebuild, and one round trip runs
//     against the fake backend build-test/backends/ok: a call, its result,
//     the stop, the completion callback, the lines in logs/addon.log;
//   - a build/Release of another line's ABI gives way to the Node-API
//     prebuild, and is refused with the loader's message when the NAN build
//     is asked for (KORVANE_BINDING=nan);
//   - a tarball with the Node-API prebuild only installs without a build,
//     and the round trip runs on it, as on a Node without a NAN prebuild;
//   - a tarball without prebuilds fails to install with one message that names
//     what is missing.
//   - the README's first program (CommonJS and ES module), taken from the
//     installed README, runs unchanged against the example backend.
// Once, with the machine's compilers, the tarball without prebuilds builds
// from source and runs the round trip: the tarball holds what a build needs;
// and the example backend builds from the tarball's sources with the
// README's commands.
//
// The tarball comes from `npm pack` as a user runs it: its prepack step
// (scripts/prepack.js) builds the prebuilds or reuses those of
// `npm run prebuild`. Its file list must hold a prebuild of every pinned
// line and the Node-API one, LICENSE, the types and the user's docs, and no tests, build output
// or documents of the repository's own (benchmark, reliability, layout); its
// package.json no script that runs a file it does not ship.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pinnedLines, ensureNode, ensureBackends, ensureTool, npmCommand, root } = require('./node-lines.js');
const { readmePrograms, readmeTypeScript, resultLines, EXPECTED_LINES } = require('./readme-example.js');

const PLATFORM = `${process.platform}-${process.arch}`;
const TOOLS = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'make', 'gmake', 'python', 'python3'];
const failures = [];
let npm12Tool;
let npm12Engines;

function fail(message) {
  console.error(`pack: ${message}`);
  process.exit(1);
}

function check(ok, what, detail = '') {
  if (!ok) {
    failures.push(what);
    console.log(`  FAIL ${what}${detail ? `\n${detail.replace(/^/gm, '    | ')}` : ''}`);
  }
  return ok;
}

function run(command, args, options) {
  const started = Date.now();
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: 10 * 60 * 1000, ...options });
  return { ...result, output: `${result.stdout || ''}${result.stderr || ''}`, seconds: (Date.now() - started) / 1000 };
}

const npm = npmCommand();
if (!npm.cli) fail('npm-cli.js not found (run this through npm, or with a node that has npm beside it)');

// The environment of a user's shell: no npm_* of the npm that runs us, no
// KORVANE_*, PATH as given.
function userEnv(PATH) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(npm_|KORVANE_|INIT_CWD$|NODE$|NODE_OPTIONS$|PREBUILDS_ONLY$)/i.test(key)) continue;
    env[key] = value;
  }
  env.PATH = PATH;
  return env;
}

/** A folder of links to exactly what an install needs: the line's node (a hard link or copy), npm, sh, env. */
function toolFolder(dir, node) {
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, 'node');
  try {
    fs.linkSync(node, exe);
  } catch {
    fs.copyFileSync(node, exe);
    fs.chmodSync(exe, 0o755);
  }
  fs.symlinkSync(npm.cli, path.join(dir, 'npm'));
  for (const name of ['sh', 'env']) {
    const found = ['/bin', '/usr/bin'].map((d) => path.join(d, name)).find((file) => fs.existsSync(file));
    if (!found) fail(`no ${name} in /bin or /usr/bin`);
    fs.symlinkSync(fs.realpathSync(found), path.join(dir, name));
  }
  const present = TOOLS.filter((name) => fs.existsSync(path.join(dir, name)));
  if (present.length) fail(`${dir} holds ${present.join(', ')}`);
  return dir;
}

function newApp(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify({ name: 'app', version: '1.0.0', private: true }, null, 2)}\n`);
  return dir;
}

function npmInstall(app, bin, tarball, env, cli = npm.cli) {
  return run(path.join(bin, 'node'), [cli, 'install', '--no-audit', '--no-fund', '--prefer-offline', '--foreground-scripts', tarball], {
    cwd: app,
    env,
  });
}

function npmRun(app, bin, env, args, cli = npm.cli) {
  return run(path.join(bin, 'node'), [cli, ...args], { cwd: app, env });
}

// npm 12 (scripts/node-lines.json "tools"), for the lines whose node it runs on
// (its "engines": "^22.22.2 || ^24.15.0 || >=26.0.0" and the like).
function runsOn(range, version) {
  const have = version.replace(/^v/, '').split('.').map(Number);
  const atLeast = (want) => have[0] > want[0] || (have[0] === want[0] && (have[1] > want[1] || (have[1] === want[1] && have[2] >= want[2])));
  return range.split('||').some((part) => {
    const match = /^\s*(\^|>=)(\d+)\.(\d+)\.(\d+)\s*$/.exec(part);
    if (!match) return false;
    const want = match.slice(2).map(Number);
    return atLeast(want) && (match[1] === '>=' || have[0] === want[0]);
  });
}

// Runs in the application: loads the package, reports which file it loaded,
// calls the fake backend once and reports the result, the stop's value and
// the completion.
const ROUND_TRIP = `'use strict';
const path = require('node:path');
const korvane = require('korvane');
const loaded = require('node-gyp-build').resolve(path.dirname(require.resolve('korvane')));
// What really loaded: the .node files the process maps.
const mapped = [...new Set(require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n').map((line) => line.slice(line.indexOf('/'))).filter((file) => file.endsWith('.node')))];
const results = [];
let stop;
const timer = setTimeout(() => { console.log(JSON.stringify({ loaded, results, stop, error: 'no completion within 10 s' })); process.exit(2); }, 10000);
const folder = korvane.StartListenToResult(5, process.argv[2], (text) => {
  results.push(text);
  stop = korvane.StopListenToResult();
}, () => {
  clearTimeout(timer);
  console.log(JSON.stringify({ loaded, mapped, folder, results, stop, completed: true }));
});
korvane.CallAsyncFunction('emit', 'round trip', 'pack test');
`;

function roundTrip(app, bin, env, backend) {
  fs.writeFileSync(path.join(app, 'round-trip.js'), ROUND_TRIP);
  const result = run(path.join(bin, 'node'), ['round-trip.js', backend], { cwd: app, env, timeout: 30000 });
  let report = null;
  try {
    report = JSON.parse(result.stdout.trim().split('\n').pop());
  } catch {
    // reported below
  }
  const logFile = path.join(bin, 'logs', 'addon.log');
  const log = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'latin1') : '';
  return { result, report, log, logFile };
}

// The README's programs, from the README the application installed, run
// with `node app.js` in the application folder with the backend at ./backend.
function readmeRun(app, bin, env, backend) {
  const link = path.join(app, 'backend');
  if (path.resolve(backend) !== link) {
    fs.rmSync(link, { recursive: true, force: true });
    fs.symlinkSync(backend, link);
  }
  const results = [];
  for (const program of readmePrograms(path.join(app, 'node_modules', 'korvane', 'README.md'))) {
    fs.writeFileSync(path.join(app, program.file), program.source);
    const result = run(path.join(bin, 'node'), [program.file], { cwd: app, env, timeout: 30000 });
    results.push(
      check(
        result.status === 0 && result.stderr === '' && JSON.stringify(resultLines(result.stdout)) === JSON.stringify(EXPECTED_LINES),
        `the README's first program (${program.name}) prints ${EXPECTED_LINES.join(', ')}`,
        result.output,
      ),
    );
  }
  return results.every(Boolean);
}

// The README's TypeScript program in the README's layout (the example
// backend built into ./backend by CMake): a default `tsc --init` checks
// CMake's compiler_depend.ts too, the README's exclude leaves it out, and the
// program compiles and prints what the README says. TypeScript and
// @types/node are the devDependencies', as the README's npm install gives them.
function typeScriptRun(app, bin, env) {
  for (const name of ['typescript', path.join('@types', 'node')]) {
    fs.mkdirSync(path.dirname(path.join(app, 'node_modules', name)), { recursive: true });
    fs.symlinkSync(path.join(root, 'node_modules', name), path.join(app, 'node_modules', name));
  }
  const node = path.join(bin, 'node');
  const tsc = (args) => run(node, [path.join(app, 'node_modules', 'typescript', 'bin', 'tsc'), ...args], { cwd: app, env });
  const program = readmeTypeScript(path.join(app, 'node_modules', 'korvane', 'README.md'));
  fs.writeFileSync(path.join(app, program.file), program.source);
  const init = tsc(['--init']);
  if (!check(init.status === 0 && fs.existsSync(path.join(app, 'tsconfig.json')), 'npx tsc --init', init.output)) return false;
  const plain = tsc([]);
  const errors = plain.output.split('\n').filter((line) => /error TS\d+/.test(line));
  const plainOk = check(
    plain.status !== 0 && errors.length > 0 && errors.every((line) => line.startsWith('backend/CMakeFiles/')),
    "a default tsc --init fails on CMake's files in backend/ only, as the README says",
    plain.output,
  );
  const config = path.join(app, 'tsconfig.json');
  const text = fs.readFileSync(config, 'utf8');
  const at = text.lastIndexOf('}');
  fs.writeFileSync(config, `${text.slice(0, at).trimEnd()},\n${program.tsconfigLines}}\n`);
  const compiled = tsc([]);
  const compiledOk = check(compiled.status === 0 && compiled.output === '', "tsc with the README's exclude compiles the README's TypeScript program", `${compiled.output}\n${fs.readFileSync(config, 'utf8')}`);
  const ran = compiledOk && run(node, [program.emitted], { cwd: app, env, timeout: 30000 });
  const ranOk =
    compiledOk &&
    check(ran.status === 0 && ran.stderr === '' && JSON.stringify(resultLines(ran.stdout)) === JSON.stringify(EXPECTED_LINES), `node ${program.emitted} prints ${EXPECTED_LINES.join(', ')}`, ran.output);
  return plainOk && compiledOk && ranOk;
}

function checkRoundTrip(trip, expectedFile, backend) {
  const { result, report, log } = trip;
  const ok =
    check(result.status === 0 && report && report.completed, 'round trip completes', result.output) &&
    check(report.loaded === expectedFile && JSON.stringify(report.mapped) === JSON.stringify([expectedFile]), `loads ${expectedFile}`, `node-gyp-build picked ${report.loaded}; mapped ${report.mapped.join(', ')}`) &&
    check(JSON.stringify(report.results) === '["round trip"]' && report.stop === 'true' && report.folder === backend, 'one result, stop "true"', result.stdout) &&
    check(log.includes('get Result from dll(11): round trip') && log.includes('addon stopped listen'), `the log in ${trip.logFile}`, log);
  return ok;
}

function main() {
  const wanted = process.argv.slice(2);
  const started = Date.now();
  const infos = pinnedLines(wanted).map(ensureNode);
  const backends = ensureBackends();
  npm12Tool = ensureTool('npm12');
  npm12Engines = npm12Tool.error ? '' : JSON.parse(fs.readFileSync(path.join(npm12Tool.dir, 'package.json'), 'utf8')).engines.node;
  const backend = path.join(backends, 'ok');
  const example = path.join(backends, 'example');
  const prebuildOf = (info) => path.join('prebuilds', PLATFORM, `node.abi${info.abi}.glibc.node`);
  const NAPI_PREBUILD = path.join('prebuilds', PLATFORM, 'node.napi.glibc.node');

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-pack-'));
  process.on('exit', () => {
    if (!process.env.KORVANE_KEEP_PACK) fs.rmSync(tmp, { recursive: true, force: true });
  });

  // The tarball, and what it holds.
  const packed = run(npm.command, [...npm.args, 'pack', '--json', '--pack-destination', tmp], { cwd: root, env: userEnv(process.env.PATH) });
  if (packed.status !== 0) fail(`npm pack failed:\n${packed.output}`);
  console.log(packed.stderr.split('\n').filter((line) => line.startsWith('prepack: ')).join('\n'));
  const [{ filename, files, size }] = JSON.parse(packed.stdout);
  const tarball = path.join(tmp, filename);
  const names = files.map((file) => file.path);
  console.log(`pack: ${filename}, ${(size / 1024).toFixed(0)} KiB, ${names.length} files`);
  const needed = [
    'package.json', 'LICENSE', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'lib/listener.js', 'lib/errors.js',
    'binding.gyp', 'scripts/build.js', 'scripts/install.js', 'src/NodeAddon.cc',
    'docs/api.md', 'docs/troubleshooting.md', 'examples/backend/CMakeLists.txt', 'examples/backend/sarnwick.h',
  ];
  check(needed.every((name) => names.includes(name)), 'the tarball holds what install and run time need', needed.filter((name) => !names.includes(name)).join('\n'));
  // Every supported line's prebuild, whichever lines this run tests, and nothing else there.
  const prebuilds = [...pinnedLines().map(ensureNode).map(prebuildOf), NAPI_PREBUILD].sort();
  const packedPrebuilds = names.filter((name) => name.startsWith('prebuilds/')).sort();
  check(JSON.stringify(packedPrebuilds) === JSON.stringify(prebuilds), `the tarball holds the ${prebuilds.length} prebuilds, one per supported line and the Node-API one`, `packed:\n${packedPrebuilds.join('\n')}\nwanted:\n${prebuilds.join('\n')}`);
  const unwanted = names.filter(
    (name) =>
      /^(test|build|build-[^/]*|node_modules|bench|\.ci)\//.test(name) ||
      // The repository's own documents: its benchmark, reliability passes, layout.
      /^docs\/(benchmark|reliability|layout)\.md$/.test(name) ||
      (name.startsWith('examples/') && !name.startsWith('examples/backend/')) ||
      /(\.(log|o|a|so|tgz)|compile_commands\.json|prebuilds\.json|results\.json)$/.test(name) ||
      (name.endsWith('.node') && !name.startsWith('prebuilds/')),
  );
  check(unwanted.length === 0, "the tarball holds no tests, builds, dependencies or the repository's own documents", unwanted.join('\n'));
  // Its package.json names no script that runs a file it does not ship, and
  // the repository's own is back after the pack.
  const packedManifest = run('tar', ['-xzf', tarball, '-O', 'package/package.json']);
  const packedScripts = packedManifest.status === 0 ? JSON.parse(packedManifest.stdout).scripts || {} : null;
  const dangling = Object.entries(packedScripts || {}).filter(([, command]) => {
    const file = /^node (\S+)(?:\s|$)/.exec(command);
    return file === null || !names.includes(path.posix.normalize(file[1]));
  });
  check(
    packedScripts !== null && dangling.length === 0 && packedScripts.install === 'node scripts/install.js',
    "the tarball's package.json keeps the install script and no script that runs a file it does not ship",
    packedManifest.status === 0 ? JSON.stringify(packedScripts, null, 2) : packedManifest.output,
  );
  check(
    'test' in JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).scripts &&
      !fs.existsSync(path.join(root, 'build-lines', 'package.json.before-pack')),
    "the repository's package.json is back after the pack",
  );

  // The same package without prebuilds: copied from the packed file list, packed again.
  const bare = path.join(tmp, 'without-prebuilds');
  for (const name of names.filter((n) => !n.startsWith('prebuilds/'))) {
    fs.mkdirSync(path.dirname(path.join(bare, name)), { recursive: true });
    fs.copyFileSync(path.join(root, name), path.join(bare, name));
  }
  const bareDest = path.join(tmp, 'without-prebuilds-tgz');
  fs.mkdirSync(bareDest);
  // --ignore-scripts: its prepack step would build the prebuilds back (and is not in the copy).
  const barePacked = run(npm.command, [...npm.args, 'pack', '--json', '--ignore-scripts', '--pack-destination', bareDest], {
    cwd: bare,
    env: userEnv(process.env.PATH),
  });
  if (barePacked.status !== 0) fail(`npm pack without prebuilds failed:\n${barePacked.output}`);
  const bareTarball = path.join(bareDest, JSON.parse(barePacked.stdout)[0].filename);

  // The same package with the Node-API prebuild only: a Node line without a
  // NAN prebuild of its own.
  const napiOnly = path.join(tmp, 'napi-only');
  for (const name of names.filter((n) => !n.startsWith('prebuilds/') || n === NAPI_PREBUILD)) {
    fs.mkdirSync(path.dirname(path.join(napiOnly, name)), { recursive: true });
    fs.copyFileSync(path.join(root, name), path.join(napiOnly, name));
  }
  const napiOnlyDest = path.join(tmp, 'napi-only-tgz');
  fs.mkdirSync(napiOnlyDest);
  const napiOnlyPacked = run(npm.command, [...npm.args, 'pack', '--json', '--ignore-scripts', '--pack-destination', napiOnlyDest], {
    cwd: napiOnly,
    env: userEnv(process.env.PATH),
  });
  if (napiOnlyPacked.status !== 0) fail(`npm pack with the Node-API prebuild only failed:\n${napiOnlyPacked.output}`);
  const napiOnlyTarball = path.join(napiOnlyDest, JSON.parse(napiOnlyPacked.stdout)[0].filename);

  const summary = [];
  for (const [index, info] of infos.entries()) {
    const before = failures.length;
    const lineStarted = Date.now();
    console.log(`\n== Node ${info.version} (ABI ${info.abi}), PATH without a compiler`);
    const dir = path.join(tmp, info.version);
    const bin = toolFolder(path.join(dir, 'bin'), info.node);
    const env = userEnv(bin);

    // Install from the tarball: the prebuild, no build.
    const app = newApp(path.join(dir, 'app'));
    const installed = npmInstall(app, bin, tarball, env);
    const pkg = path.join(app, 'node_modules', 'korvane');
    check(installed.status === 0, 'npm install of the tarball', installed.output);
    check(installed.output.includes(`korvane: using the prebuild ${prebuildOf(info)} for Node ${info.version}`), 'the install takes the prebuild', installed.output);
    check(!fs.existsSync(path.join(pkg, 'build')), 'the install builds nothing');
    const trip = roundTrip(app, bin, env, backend);
    const tripOk = checkRoundTrip(trip, path.join(pkg, prebuildOf(info)), backend);
    const readmeOk = readmeRun(app, bin, env, example);

    // A build/Release of another line's ABI in front of the prebuild: the
    // loader takes the Node-API prebuild in its place, and refuses it clearly
    // when the NAN build is asked for (KORVANE_BINDING=nan); `npm rebuild
    // korvane` puts the prebuild back in front; so it does for a build of this
    // ABI, left from an earlier source build, that would load silently in the
    // prebuild's place.
    const other = infos[(index + 1) % infos.length];
    const staleBuild = (abiOf) => {
      fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
      fs.copyFileSync(path.join(pkg, prebuildOf(abiOf)), path.join(pkg, 'build', 'Release', 'Korvane.node'));
    };
    const rebuildTakesPrebuild = (what, cli = npm.cli) => {
      const rebuilt = npmRun(app, bin, env, ['rebuild', 'korvane', '--foreground-scripts'], cli);
      return (
        check(
          rebuilt.status === 0 &&
            rebuilt.output.includes(`korvane: using the prebuild ${prebuildOf(info)} for Node ${info.version}`) &&
            rebuilt.output.includes('removed build/ of an earlier build'),
          `${what}: npm rebuild korvane takes the prebuild and says it removed build/`,
          rebuilt.output,
        ) &&
        check(!fs.existsSync(path.join(pkg, 'build')), `${what}: no build/ left`) &&
        checkRoundTrip(roundTrip(app, bin, env, backend), path.join(pkg, prebuildOf(info)), backend)
      );
    };
    let foreignOk = false;
    if (other !== info) {
      staleBuild(other);
      const served = run(path.join(bin, 'node'), ['-p', "require('korvane').binding"], { cwd: app, env });
      const servedOk = check(served.status === 0 && served.stdout === 'napi\n', `a build of ABI ${other.abi} in build/Release: the Node-API prebuild loads in its place`, served.output);
      const loaded = run(path.join(bin, 'node'), ['-e', "require('korvane')"], { cwd: app, env: { ...env, KORVANE_BINDING: 'nan' } });
      const expected = `${path.join(pkg, 'build', 'Release', 'Korvane.node')} was built for another Node (ABI ${other.abi}); this is Node ${info.version}, ABI ${info.abi}`;
      foreignOk =
        servedOk &&
        check(loaded.status !== 0 && loaded.stderr.includes(expected), `a build of ABI ${other.abi}, with KORVANE_BINDING=nan, is refused with the loader's message`, loaded.stderr) &&
        check(loaded.stderr.includes(`Remove ${path.join(pkg, 'build')} to use the prebuild ${path.join(pkg, prebuildOf(info))}`), 'the message names the prebuild to use', loaded.stderr) &&
        rebuildTakesPrebuild(`ABI ${other.abi} in build/Release`);
      fs.rmSync(path.join(pkg, 'build'), { recursive: true, force: true });
    }
    staleBuild(info);
    const sameOk = rebuildTakesPrebuild(`a build of this ABI (${info.abi}) in build/Release`);
    fs.rmSync(path.join(pkg, 'build'), { recursive: true, force: true });

    // npm 12, which runs a dependency's install script only once approved.
    let npm12 = 'not run';
    if (npm12Tool.error) {
      npm12 = `skipped (${npm12Tool.error})`;
    } else if (!runsOn(npm12Engines, info.version)) {
      npm12 = `not run (npm ${npm12Tool.version} needs node ${npm12Engines})`;
    } else {
      const cli = npm12Tool.bin;
      const before12 = failures.length;
      // Its default: the script is blocked, and the prebuild loads all the same.
      const blockedApp = newApp(path.join(dir, 'app-npm12'));
      const blocked = npmInstall(blockedApp, bin, tarball, env, cli);
      const blockedPkg = path.join(blockedApp, 'node_modules', 'korvane');
      check(blocked.status === 0 && /install scripts blocked/.test(blocked.output) && !blocked.output.includes('korvane: using the prebuild'), `npm ${npm12Tool.version}: the install succeeds with the script blocked`, blocked.output);
      check(!fs.existsSync(path.join(blockedPkg, 'build')), `npm ${npm12Tool.version}: nothing built`);
      checkRoundTrip(roundTrip(blockedApp, bin, env, backend), path.join(blockedPkg, prebuildOf(info)), backend);
      readmeRun(blockedApp, bin, env, example);
      // Without a prebuild for this Node: the loader's error gives npm 12's commands.
      const bareBlockedApp = newApp(path.join(dir, 'app-npm12-without-prebuilds'));
      const bareBlocked = npmInstall(bareBlockedApp, bin, bareTarball, env, cli);
      const loadError = run(path.join(bin, 'node'), ['-e', "require('korvane')"], { cwd: bareBlockedApp, env });
      check(
        bareBlocked.status === 0 && loadError.status !== 0 && loadError.stderr.includes('"npm install-scripts approve korvane", then "npm rebuild korvane"') && !/build-from-source/.test(loadError.stderr),
        `npm ${npm12Tool.version} without a prebuild: the load error names approve, then rebuild`,
        `${bareBlocked.output}${loadError.stderr}`,
      );
      // Approved: the script runs, and a rebuild takes the prebuild over a stale build/.
      const approved = npmRun(blockedApp, bin, env, ['install-scripts', 'approve', 'korvane'], cli);
      check(approved.status === 0, `npm ${npm12Tool.version} install-scripts approve korvane`, approved.output);
      const staleAbi = other !== info ? other : info;
      fs.mkdirSync(path.join(blockedPkg, 'build', 'Release'), { recursive: true });
      fs.copyFileSync(path.join(blockedPkg, prebuildOf(staleAbi)), path.join(blockedPkg, 'build', 'Release', 'Korvane.node'));
      const rebuilt = npmRun(blockedApp, bin, env, ['rebuild', 'korvane', '--foreground-scripts'], cli);
      check(
        rebuilt.status === 0 && rebuilt.output.includes(`korvane: using the prebuild ${prebuildOf(info)}`) && !fs.existsSync(path.join(blockedPkg, 'build')),
        `npm ${npm12Tool.version}, approved: npm rebuild korvane runs the script, takes the prebuild and removes a build/ of ABI ${staleAbi.abi}`,
        rebuilt.output,
      );
      checkRoundTrip(roundTrip(blockedApp, bin, env, backend), path.join(blockedPkg, prebuildOf(info)), backend);
      npm12 = failures.length === before12 ? `npm ${npm12Tool.version} blocked and approved ok` : `npm ${npm12Tool.version} FAILED`;
    }

    // A Node without a NAN prebuild of its own: the Node-API one, no build.
    const napiApp = newApp(path.join(dir, 'app-napi-only'));
    const napiInstalled = npmInstall(napiApp, bin, napiOnlyTarball, env);
    const napiPkg = path.join(napiApp, 'node_modules', 'korvane');
    const napiOk =
      check(
        napiInstalled.status === 0 &&
          napiInstalled.output.includes(`korvane: using the Node-API prebuild ${NAPI_PREBUILD} for Node ${info.version} (ABI ${info.abi}, ${PLATFORM}), which has no prebuild of its own`),
        'without a prebuild for this ABI the install takes the Node-API prebuild',
        napiInstalled.output,
      ) &&
      check(!fs.existsSync(path.join(napiPkg, 'build')), 'the install builds nothing') &&
      checkRoundTrip(roundTrip(napiApp, bin, env, backend), path.join(napiPkg, NAPI_PREBUILD), backend);

    // No prebuild and no compiler: one clear message, no node-gyp at all.
    const bareApp = newApp(path.join(dir, 'app-without-prebuilds'));
    const refused = npmInstall(bareApp, bin, bareTarball, env);
    const message = refused.output.split('\n').filter((line) => line.startsWith('korvane: cannot install') || line.startsWith('  '));
    const bareOk =
      check(refused.status !== 0, 'the install without prebuild nor compiler fails', refused.output) &&
      check(
        refused.output.includes(`korvane: cannot install: no prebuilt Korvane.node matches Node ${info.version} (ABI ${info.abi}, ${PLATFORM}), ` +
          'and building it needs a C++ compiler (c++, g++ or clang++), make, python3, not found on PATH.') &&
          refused.output.includes('apt-get install g++ make python3'),
        'it says what is missing and how to get it',
        refused.output,
      ) &&
      check(!/gyp (ERR|info)/.test(refused.output), 'node-gyp never ran', refused.output);

    const line =
      `pack: ${info.version.padEnd(9)} ABI ${info.abi}  ${failures.length === before ? 'ok  ' : 'FAIL'}  ` +
      `install ${installed.seconds.toFixed(1)} s with ${path.basename(prebuildOf(info))}; ` +
      `round trip ${tripOk ? 'ok' : 'FAILED'}; README program ${readmeOk ? 'ok' : 'FAILED'}; ABI ${other.abi} in build/Release ${other === info ? 'not tried' : foreignOk ? 'gave way to the Node-API prebuild, refused clearly with KORVANE_BINDING=nan, then npm rebuild took the prebuild' : 'FAILED'}; ` +
      `ABI ${info.abi} in build/Release ${sameOk ? 'npm rebuild took the prebuild' : 'FAILED'}; ${npm12}; ` +
      `Node-API prebuild only: ${napiOk ? 'taken, round trip ok' : 'FAILED'}; ` +
      `no prebuild, no compiler: ${bareOk ? 'refused clearly' : 'FAILED'}  (${((Date.now() - lineStarted) / 1000).toFixed(0)} s)`;
    console.log(line);
    if (index === 0 && bareOk) console.log(`  the message:\n${message.map((text) => `    ${text}`).join('\n')}`);
    summary.push(line);
  }

  // Once, with the machine's compilers: the tarball without prebuilds builds from source.
  {
    const before = failures.length;
    const info = infos.find((candidate) => candidate.node === process.execPath) || infos[0];
    console.log(`\n== Node ${info.version}: the tarball without prebuilds, built from source with the machine's compilers`);
    const dir = path.join(tmp, `${info.version}-source`);
    // The install runs the node itself (by a link, so that the build finds
    // its headers beside it); the round trip a hard link, for the log.
    const installBin = path.join(dir, 'install-bin');
    fs.mkdirSync(installBin, { recursive: true });
    fs.symlinkSync(info.node, path.join(installBin, 'node'));
    const bin = toolFolder(path.join(dir, 'bin'), info.node);
    const app = newApp(path.join(dir, 'app'));
    const installed = npmInstall(app, installBin, bareTarball, userEnv([installBin, process.env.PATH].join(path.delimiter)));
    const pkg = path.join(app, 'node_modules', 'korvane');
    check(installed.status === 0 && installed.output.includes(`korvane: no prebuilt Korvane.node matches Node ${info.version} (ABI ${info.abi}, ${PLATFORM}); building from source`), 'npm install builds from source', installed.output);
    const ok = installed.status === 0 && checkRoundTrip(roundTrip(app, bin, userEnv(bin), backend), path.join(pkg, 'build', 'Release', 'Korvane.node'), backend);
    // The example backend from the tarball's own sources, with the README's commands.
    const cmakeEnv = userEnv(process.env.PATH);
    const configured = run('cmake', ['-S', 'node_modules/korvane/examples/backend', '-B', 'backend'], { cwd: app, env: cmakeEnv });
    const builtBackend = configured.status === 0 && run('cmake', ['--build', 'backend'], { cwd: app, env: cmakeEnv });
    const backendOk = check(
      builtBackend && builtBackend.status === 0 && fs.existsSync(path.join(app, 'backend', 'libsarnwick.so')),
      "the example backend builds from the tarball with the README's commands",
      `${configured.output}${builtBackend ? builtBackend.output : ''}`,
    );
    const readmeOk = backendOk && readmeRun(app, bin, userEnv(bin), path.join(app, 'backend'));
    const typeScriptOk = backendOk && typeScriptRun(app, bin, userEnv(bin));
    const line =
      `pack: ${info.version.padEnd(9)} ABI ${info.abi}  ${failures.length === before ? 'ok  ' : 'FAIL'}  source build from the tarball without prebuilds ${installed.seconds.toFixed(1)} s; ` +
      `round trip ${ok ? 'ok' : 'FAILED'}; example backend built from the tarball ${backendOk ? 'ok' : 'FAILED'}, README program on it ${readmeOk ? 'ok' : 'FAILED'}; ` +
      `default tsc --init in that layout, the README's exclude and TypeScript program ${typeScriptOk ? 'ok' : 'FAILED'}`;
    console.log(line);
    summary.push(line);
  }

  console.log(`\n${summary.join('\n')}\npack: ${failures.length ? `${failures.length} checks failed` : 'all checks passed'} in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  if (failures.length) process.exit(1);
}

main();

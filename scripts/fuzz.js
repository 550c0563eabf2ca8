'use strict';
// `npm run fuzz [-- SECONDS]`: builds the libFuzzer target for the UTF-8
// conversions into build-fuzz/ and runs it for SECONDS (default 60, or
// KORVANE_FUZZ_SECONDS). With --if-available, a machine without clang's
// fuzzer runtime skips the run instead of failing (that is how `npm test`
// calls it). KORVANE_FUZZ_CXX picks the compiler.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const out = path.join(root, 'build-fuzz');
const target = path.join(out, 'utf8_conversions_fuzz');
const sources = [path.join(root, 'test', 'fuzz', 'utf8_conversions_fuzz.cc'), path.join(root, 'src', 'UTF8String.cc')];
const inputs = [...sources, path.join(root, 'src', 'UTF8String.h'), path.join(root, 'src', 'api.h'), __filename];
const flags = ['-std=c++17', '-g', '-O1', '-fsanitize=fuzzer,address,undefined', '-fno-sanitize-recover=all'];

function compiler() {
  if (process.env.KORVANE_FUZZ_CXX) return process.env.KORVANE_FUZZ_CXX;
  const found = ['clang++-14', 'clang++'].find((name) => spawnSync(name, ['--version']).status === 0);
  return found || null;
}

// Links a trivial fuzzer: the only sure test that the runtime is there.
function probe(cxx) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-fuzz-probe-'));
  try {
    const file = path.join(dir, 'probe.cc');
    fs.writeFileSync(file, 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n');
    const result = spawnSync(cxx, [...flags, file, '-o', path.join(dir, 'probe')], { encoding: 'utf8' });
    if (result.status === 0) return null;
    if (result.error) return result.error.message;
    const lines = (result.stderr || '').trim().split('\n');
    // The first missing runtime library says more than the linker's summary.
    return lines.find((line) => line.includes('libclang_rt')) || lines.pop() || `exit ${result.status}`;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function stale() {
  if (!fs.existsSync(target)) return true;
  const built = fs.statSync(target).mtimeMs;
  return inputs.some((file) => fs.statSync(file).mtimeMs > built);
}

function main() {
  const args = process.argv.slice(2);
  const ifAvailable = args.includes('--if-available');
  const number = args.find((arg) => !arg.startsWith('--'));
  const seconds = Number(number ?? process.env.KORVANE_FUZZ_SECONDS ?? 60);
  if (!Number.isInteger(seconds) || seconds < 1) {
    console.error(`korvane fuzz: the time must be whole seconds, not "${number ?? process.env.KORVANE_FUZZ_SECONDS}"`);
    return 2;
  }

  const cxx = compiler();
  const missing = cxx ? probe(cxx) : 'no clang++ found';
  if (missing) {
    if (ifAvailable) {
      console.log(`korvane fuzz: SKIPPED, clang's libFuzzer runtime is not usable here (${missing})`);
      return 0;
    }
    console.error(`korvane fuzz: clang's libFuzzer runtime is not usable here (${missing})`);
    return 1;
  }

  const corpus = path.join(out, 'corpus');
  fs.mkdirSync(corpus, { recursive: true });
  if (stale()) {
    console.log(`korvane fuzz: building ${path.relative(root, target)} with ${cxx}`);
    const build = spawnSync(cxx, [...flags, '-I', path.join(root, 'src'), ...sources, '-o', target], { stdio: 'inherit' });
    if (build.status !== 0) return 1;
  }

  console.log(`korvane fuzz: running for ${seconds} s`);
  const logFile = path.join(out, 'last-run.log');
  const logFd = fs.openSync(logFile, 'w');
  let run;
  try {
    run = spawnSync(
      target,
      [
        `-max_total_time=${seconds}`,
        '-timeout=10',
        '-print_final_stats=1',
        `-dict=${path.join(root, 'test', 'fuzz', 'utf8.dict')}`,
        `-artifact_prefix=${out}${path.sep}`,
        corpus,
      ],
      { stdio: ['ignore', logFd, logFd] },
    );
  } finally {
    fs.closeSync(logFd);
  }
  const log = fs.readFileSync(logFile, 'utf8');
  const executed = (log.match(/stat::number_of_executed_units:\s*(\d+)/) || [])[1];
  if (run.status !== 0) {
    process.stderr.write(log.split('\n').slice(-60).join('\n'));
    const unit = (log.match(/Test unit written to (\S+)/) || [])[1];
    const rerun = unit ? `; rerun it with ${path.relative(root, target)} ${path.relative(root, unit)}` : '';
    console.error(`korvane fuzz: FAILED (${run.signal || `exit ${run.status}`})${rerun}`);
    return 1;
  }
  console.log(`korvane fuzz: passed, ${executed ?? 'an unknown number of'} executions in ${seconds} s (log: ${path.relative(root, logFile)})`);
  return 0;
}

process.exit(main());

'use strict';
// Counts and helpers shared by the stress, fault and Worker tests.
//
// KORVANE_STRESS picks the counts: "quick" (the default, what `npm test`
// runs), "full" (`npm run stress` and .ci/run) or "tsan" (under the
// ThreadSanitizer runtime, where everything runs several times slower).
const os = require('node:os');

const SCALES = {
  quick: { cycles: 200, burst: 100000, regfail: 100, exitRuns: 20, exitPathRuns: 3, workerRuns: 3, poolRuns: 1 },
  full: { cycles: 10000, burst: 1000000, regfail: 1000, exitRuns: 200, exitPathRuns: 200, workerRuns: 20, poolRuns: 5 },
  tsan: { cycles: 300, burst: 20000, regfail: 100, exitRuns: 20, exitPathRuns: 3, workerRuns: 3, poolRuns: 1 },
};

const scaleName = process.env.KORVANE_STRESS || 'quick';
if (!SCALES[scaleName]) throw new Error(`KORVANE_STRESS=${scaleName}: expected ${Object.keys(SCALES).join(', ')}`);
const scale = SCALES[scaleName];

// Sanitizer runs are slower; every time limit below is multiplied by this.
const slow = Number(process.env.KORVANE_SLOWDOWN || 1);

/** Runs `task(i)` for i in [0, count) with at most `concurrency` at once. */
async function runMany(count, task, concurrency = Math.max(2, Math.min(8, os.availableParallelism() - 1))) {
  const results = new Array(count);
  let next = 0;
  async function lane() {
    while (next < count) {
      const i = next++;
      results[i] = await task(i);
    }
  }
  await Promise.all(Array.from({ length: Math.min(concurrency, count) }, lane));
  return results;
}

/** Percentile of a list of numbers (p in [0, 100]). */
function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/** The last line of a scenario's stdout that starts with `tag`, parsed as JSON. */
function figure(run, tag = 'FIGURE ') {
  const line = run.stdout
    .split('\n')
    .reverse()
    .find((l) => l.startsWith(tag));
  return line ? JSON.parse(line.slice(tag.length)) : undefined;
}

/** A one-line summary of a run, for assertion messages. */
function describe(run) {
  return `code=${run.code} signal=${run.signal} timedOut=${run.timedOut} elapsed=${run.elapsedMs}ms\n` +
    `stdout: ${run.stdout.slice(-2000)}\nstderr: ${run.stderr.slice(-2000)}\nlog tail: ${run.log.slice(-8).join(' | ')}`;
}

module.exports = { scale, scaleName, slow, runMany, percentile, figure, describe };

// Memory of the plugin under a burst of valid, large and malformed calls,
// and after it. Each variant (a plugin executable, optionally with extra
// environment) is started as the host starts it, against the local Data API
// emulator, and goes through the same phases:
//
//   idle       RSS once the plugin has answered one small query and rested;
//   in flight  K valid queries whose JSON carries a large padding field and
//              whose statement sleeps, all sent at once: the RSS they add,
//              per request, relative to their input size (a plugin that
//              reads requests only while they fit a budget holds a few);
//   burst      C clients (the host's concurrent calls), each making N calls
//              drawn from a weighted mix: small and large queries,
//              padded queries, query JSON that is not JSON,
//              resource calls with large bodies, bytes that are no protobuf
//              message, health checks; bodies of 1 to 15 MB. The draws
//              come from a seeded generator, so every variant and run
//              makes the same calls in the same order per client;
//   after      RSS 2, 5 and 10 s after the last call of the burst returned.
//
// The burst also gives calls per second and the mean time of its small
// queries (which wait their turn to be read behind the large calls sent
// before them while the plugin's received-bytes budget is full).
//
// Figures on this machine are noisy (shared cores): the variants run in the
// same invocation, interleaved, each --runs times; the summary gives the
// minimum and median of each figure and its ratio to the first variant.
//
//   node bench/e2e/memory_burst_bench.js [--runs 3] [--clients 50] [--calls 8]
//       [--only call,call...] [--variant name=path[,ENV=value...]]...
//
// Without --variant: "branch" is build/release's plugin; add a baseline,
// e.g. --variant main=/path/to/main/build/release/src/main/vantrel-redshift-datasource
// (the first variant is the one ratios refer to). Needs a release build
// (build/release, for the emulator) and the npm peers (scripts/setup.sh).
'use strict';
const path = require('node:path');
const root = path.resolve(__dirname, '../..');
process.env.NODE_PATH = path.join(root, 'tests/interop/node_modules');
require('node:module').Module._initPaths();
const grpc = require('@grpc/grpc-js');
const {Emulator, Plugin, settings, pluginContext} = require(path.join(root, 'tests/e2e/e2e_peer'));

const argv = process.argv.slice(2);
const arg = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : def;
};
const RUNS = arg('runs', 3);
const CLIENTS = arg('clients', 50);
const CALLS = arg('calls', 8);  // per client
const IN_FLIGHT = arg('in-flight', 16);
const IN_FLIGHT_MB = arg('in-flight-mb', 8);
const MiB = 1 << 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function variants() {
  const out = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] !== '--variant') continue;
    const [name, rest] = argv[++i].split(/=(.*)/s);
    const [exe, ...envs] = rest.split(',');
    const env = {};
    for (const e of envs) {
      const [k, v] = e.split(/=(.*)/s);
      env[k] = v;
    }
    out.push({name, exe: path.resolve(exe), env});
  }
  if (out.length === 0) {
    out.push({name: 'branch', exe: path.join(root, 'build/release/src/main/vantrel-redshift-datasource'), env: {}});
  }
  return out;
}

// Request bodies, built once: sizes from 1 to 15 MB.
const SIZES = [1, 2, 4, 8, 12, 15].map((m) => m * 1000 * 1000);
// A small seeded generator (mulberry32): the same calls for every variant.
function seeded(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
let random = seeded(1);
const garbage = SIZES.map((n) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i += 4096) b[i] = (i * 31) & 0xff;  // bytes that parse as no message
  b.fill(0xff, 0, 16);
  return b;
});
const notJson = SIZES.map((n) => Buffer.from('{"rawSql":"' + 'x'.repeat(n)));
const padded = (n, sql) => Buffer.from(JSON.stringify({rawSql: sql, format: 'table', pad: 'p'.repeat(n)}));
const paddedQueries = SIZES.map((n) => padded(n, 'SELECT host, metric, value FROM metrics LIMIT 10'));
const bigBodies = SIZES.map((n) => Buffer.from('{"schema":"' + 'b'.repeat(n) + '"}'));
// Distinct statements, so that none is shared between requests.
let inFlightCache = null;
const inFlightQueries = (size) => (inFlightCache = inFlightCache ||
    Array.from({length: IN_FLIGHT}, (_, i) => padded(size, `SELECT pg_sleep(4), ${i} AS n`)));
const LARGE_SQL = 'SELECT id, label, value, ts FROM big_table WHERE id <= 50000';

class Client {
  constructor(plugin, ctx) {
    this.plugin = plugin;
    this.ctx = ctx;
  }
  query(jsonBytes, timeoutMs = 120000) {
    const req = {pluginContext: this.ctx, queries: [{refId: 'A', maxDataPoints: 1000, intervalMS: 1000,
      timeRange: {fromEpochMS: '1704067200000', toEpochMS: '1704070800000'}, json: jsonBytes}]};
    return this.plugin.unary(this.plugin.data, 'QueryData', req, timeoutMs);
  }
  resource(body) {
    return new Promise((resolve, reject) => {
      const s = this.plugin.resource.CallResource({pluginContext: this.ctx, path: 'tables', method: 'POST',
        url: '/tables', body}, {deadline: Date.now() + 120000});
      s.on('data', () => {});
      s.on('error', reject);
      s.on('end', resolve);
    });
  }
  raw(bytes) {
    return new Promise((resolve, reject) => {
      this.plugin.data.makeUnaryRequest('/pluginv2.Data/QueryData', (b) => b, (b) => b, bytes,
          {deadline: Date.now() + 120000}, (err, r) => (err ? reject(err) : resolve(r)));
    });
  }
}

// The burst's mix: [name, weight, call]. Expected failures (a malformed
// message) resolve; anything else that fails the call is counted.
const MIX = [
  ['small', 25, (c) => c.query(Buffer.from(JSON.stringify({rawSql: 'SELECT host, metric, value FROM metrics LIMIT 200', format: 'table'})))],
  ['large', 8, (c) => c.query(Buffer.from(JSON.stringify({rawSql: LARGE_SQL, format: 'table'})))],
  ['padded', 10, (c, k) => c.query(paddedQueries[k])],
  ['not_json', 15, (c, k) => c.query(notJson[k])],
  ['big_body', 15, (c, k) => c.resource(bigBodies[k])],
  ['bad_proto', 10, (c, k) => c.raw(garbage[k]).catch((e) => {
    if (e.code !== grpc.status.INTERNAL) throw e;
  })],
  ['health', 13, (c) => c.plugin.health(c.ctx)],
];
// --only name,name... keeps those calls of the mix (to see which calls a
// figure comes from); the draws are then those of the smaller mix.
{
  const i = argv.indexOf('--only');
  if (i >= 0) {
    const keep = new Set(argv[i + 1].split(','));
    const unknown = [...keep].filter((k) => !MIX.some((m) => m[0] === k));
    if (unknown.length) throw new Error(`--only: no call named ${unknown.join(', ')}`);
    MIX.splice(0, MIX.length, ...MIX.filter((m) => keep.has(m[0])));
  }
}
const TOTAL_WEIGHT = MIX.reduce((n, m) => n + m[1], 0);
function pickCall() {
  let w = random() * TOTAL_WEIGHT;
  for (const m of MIX) {
    if ((w -= m[1]) < 0) return m;
  }
  return MIX[0];
}

// Each client's calls, drawn up front: [name, call, index of the body size].
function plan() {
  random = seeded(1);
  return Array.from({length: CLIENTS}, () => Array.from({length: CALLS}, () => {
    const [name, , call] = pickCall();
    return [name, call, Math.floor(random() * SIZES.length)];
  }));
}

const rssMiB = (plugin) => plugin.memory().rss / 1024;

async function runVariant(emu, v) {
  const plugin = new Plugin(v.exe, path.join(root, 'src/sdk/genproto/pluginv2'));
  await plugin.start(v.env);
  const ctx = pluginContext(settings(emu));
  const c = new Client(plugin, ctx);
  try {
    const r = (await c.query(Buffer.from(JSON.stringify({rawSql: 'SELECT 1', format: 'table'})))).responses.A;
    if (r.error) throw new Error(r.error);
    await sleep(3000);
    const idle = rssMiB(plugin);

    // In flight: K padded queries held at once by a sleeping statement.
    const size = IN_FLIGHT_MB * MiB;
    let flightPeak = idle;
    const sampler = setInterval(() => (flightPeak = Math.max(flightPeak, rssMiB(plugin))), 50);
    await Promise.all(inFlightQueries(size).map((q) => c.query(q).catch(() => {})));
    clearInterval(sampler);
    const perRequest = ((flightPeak - idle) * MiB) / IN_FLIGHT / (size + 100);
    await sleep(2000);
    const before = rssMiB(plugin);

    // The burst.
    let peak = before;
    const sampleBurst = setInterval(() => (peak = Math.max(peak, rssMiB(plugin))), 100);
    const counts = {};
    let failed = 0;
    let calls = 0;
    const t0 = now();
    await Promise.all(plan().map(async (mine) => {
      for (const [name, call, k] of mine) {
        const s = now();
        try {
          await call(c, k);
          counts[name] = counts[name] || {n: 0, ms: 0};
          counts[name].n++;
          counts[name].ms += now() - s;
          calls++;
        } catch (e) {
          failed++;
          if (failed <= 3) console.error(`  ${name} failed: ${e.message}`);
        }
      }
    }));
    const secs = (now() - t0) / 1000;
    clearInterval(sampleBurst);
    peak = Math.max(peak, plugin.memory().peak / 1024);
    const after = {};
    const tEnd = now();
    for (const s of [2, 5, 10]) {
      await sleep(tEnd + s * 1000 - now());
      after[s] = rssMiB(plugin);
    }
    if (!plugin.alive()) throw new Error('plugin died');
    // Small panel queries must not wait behind the large calls.
    const smallMs = counts.small ? counts.small.ms / counts.small.n : NaN;
    for (const k of Object.keys(counts)) counts[k] = `${counts[k].n} calls, mean ${(counts[k].ms / counts[k].n).toFixed(0)} ms`;
    return {idle, inFlightPerInput: perRequest, peak, after2: after[2], after5: after[5], after10: after[10],
      callsPerSec: calls / secs, smallMs, failed, counts};
  } finally {
    plugin.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const vs = variants();
  const emu = new Emulator('200000');
  const results = Object.fromEntries(vs.map((v) => [v.name, []]));
  try {
    emu.start();
    for (let run = 0; run < RUNS; run++) {
      // Rotate the order so that no variant always runs first.
      for (let k = 0; k < vs.length; k++) {
        const v = vs[(run + k) % vs.length];
        const r = await runVariant(emu, v);
        results[v.name].push(r);
        console.log(JSON.stringify({run, variant: v.name, idle_mib: +r.idle.toFixed(1), peak_mib: +r.peak.toFixed(1),
          after2_mib: +r.after2.toFixed(1), after5_mib: +r.after5.toFixed(1), after10_mib: +r.after10.toFixed(1),
          calls_per_s: +r.callsPerSec.toFixed(1), small_ms: +r.smallMs.toFixed(0), in_flight_bytes_per_input_byte: +r.inFlightPerInput.toFixed(2),
          failed: r.failed, counts: r.counts}));
      }
    }
  } finally {
    emu.stop();
  }
  const figures = [['idle_mib', 'idle'], ['peak_mib', 'peak'], ['after10_mib', 'after10'],
    ['calls_per_s', 'callsPerSec'], ['small_ms', 'smallMs'], ['in_flight_per_input', 'inFlightPerInput']];
  const base = results[vs[0].name];
  console.log(`\n${CLIENTS} clients x ${CALLS} calls, ${RUNS} run(s); min / median (median vs ${vs[0].name})`);
  for (const v of vs) {
    const rs = results[v.name];
    const cols = figures.map(([label, k]) => {
      const xs = rs.map((r) => r[k]);
      const ratio = median(xs) / median(base.map((r) => r[k]));
      return `${label} ${Math.min(...xs).toFixed(1)} / ${median(xs).toFixed(1)} (x${ratio.toFixed(2)})`;
    });
    console.log(`${v.name.padEnd(16)} ${cols.join('  ')}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

// Multi-replica scenario of the plugin: several plugin processes (one per
// host replica) against one Data API emulator and one redis-server (the
// shared store), each figure beside its baseline from the same run.
//
//   node bench/e2e/replica_bench.js [--viewers 8] [--panels 10] [--hits 200]
//
//   * 8 viewers open the same 10-panel dashboard at once, spread over 1, 2
//     and 4 processes: statements executed (the goal is one per panel
//     however many processes) beside the same without a store.
//   * The p50 of an answer from the shared store (a cache hit on a process
//     that did not run the statement), beside the in-process cache hit and
//     a statement run.
//   * Redis stopped: the dashboard's per-panel p50 on 2 processes beside
//     the single-process figure and the same 2 processes without a store.
//
// Needs a release build (build/release), redis-server and the npm peers
// (scripts/setup.sh). Starts PostgreSQL, the emulator and redis-server in
// fresh folders and stops them.
'use strict';
const path = require('node:path');
const root = path.resolve(__dirname, '../..');
process.env.NODE_PATH = path.join(root, 'tests/interop/node_modules');
require('node:module').Module._initPaths();
const {Emulator, Plugin, settings, pluginContext} = require(path.join(root, 'tests/e2e/e2e_peer'));
const {Redis} = require(path.join(root, 'tests/e2e/redis_peer'));

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const VIEWERS = arg('viewers', 8);
const PANELS = arg('panels', 10);
const HITS = arg('hits', 200);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(p * (s.length - 1))];
};
const ms = (x) => x.toFixed(2);

async function main() {
  const emu = new Emulator('1000');
  const redis = new Redis();
  const plugins = [];
  try {
    emu.start();
    await redis.start();
    const start = async (n) => {
      while (plugins.length < n) {
        const p = new Plugin(path.join(root, 'build/release/src/main/vantrel-redshift-datasource'),
                             path.join(root, 'src/sdk/genproto/pluginv2'));
        await p.start(emu.pluginEnv(), `replica-${plugins.length}`);
        plugins.push(p);
      }
      return plugins.slice(0, n);
    };
    const v = emu.vars;
    const calls = async () => ((await (await fetch(`${v.VT_EMULATOR_ENDPOINT}/__admin/calls`)).json()).ExecuteStatement || 0);
    let id = 100;
    // A data source of its own for each run, so no run sees another's answers.
    const ctxFor = (store, jsonData = {}) => pluginContext(settings(emu, {id: ++id, uid: `replica-${id}`, jsonData}),
        store ? {VT_SQL_RESULT_CACHE_REDIS_URL: redis.url()} : {});
    const query = async (plugin, ctx, sql) => {
      const t0 = now();
      const r = (await plugin.query(ctx, [{json: {rawSql: sql, format: 'table'}}])).responses.A;
      if (r.error) throw new Error(r.error);
      return now() - t0;
    };
    // Every viewer opens every panel at once; viewer i is served by
    // process i mod n. Returns the panels' latencies and the statements run.
    const dashboard = async (procs, ctx, tag) => {
      // Each process builds its instance of the data source first (not
      // part of the figures).
      await Promise.all(procs.map((p, i) => query(p, ctx, `SELECT ${i} AS warm /* ${tag} ${process.pid} */`)));
      const sqls = Array.from({length: PANELS}, (_, i) =>
        `SELECT ${i} AS panel FROM (SELECT pg_sleep(0.2)) AS pause /* ${tag} ${process.pid} */`);
      const before = await calls();
      const lat = (await Promise.all(Array.from({length: VIEWERS}, (_, viewer) =>
        Promise.all(sqls.map((sql) => query(procs[viewer % procs.length], ctx, sql)))))).flat();
      return {lat, statements: (await calls()) - before};
    };

    // 1. Statements executed, 1, 2 and 4 processes.
    for (const n of [1, 2, 4]) {
      const procs = await start(n);
      const shared = await dashboard(procs, ctxFor(true), `shared ${n}`);
      const alone = await dashboard(procs, ctxFor(false), `alone ${n}`);
      console.log(`${VIEWERS} viewers x ${PANELS}-panel dashboard on ${n} process(es): ` +
          `${shared.statements} statements executed with the shared store (p50 ${ms(pct(shared.lat, 0.5))} ms) ` +
          `| without a store ${alone.statements} (p50 ${ms(pct(alone.lat, 0.5))} ms)`);
    }

    // 2. A hit from the shared store: answers run on process 0, read on
    // process 1 (each once, so its own cache is never in front).
    const [p0, p1] = await start(2);
    const cached = ctxFor(true, {resultCacheTTL: '10m'});
    const sqls = Array.from({length: HITS}, (_, i) => `SELECT ${i} AS v, 'hit' AS w /* ${process.pid} */`);
    const runs = [];
    for (const sql of sqls) runs.push(await query(p0, cached, sql));
    const before = await calls();
    const storeHits = [];
    for (const sql of sqls) storeHits.push(await query(p1, cached, sql));
    const localHits = [];
    for (const sql of sqls) localHits.push(await query(p1, cached, sql));
    console.log(`shared store hit, ${HITS} calls: p50 ${ms(pct(storeHits, 0.5))} ms p99 ${ms(pct(storeHits, 0.99))} ms, ` +
        `${(await calls()) - before} statements executed | in-process cache hit p50 ${ms(pct(localHits, 0.5))} ms, ` +
        `statement run p50 ${ms(pct(runs, 0.5))} ms`);

    // 3. Redis stopped: 2 processes beside one process, and beside the same
    // 2 processes, without a store. (Without the store each process runs
    // its own statements, and the emulator runs 4 at a time, as a cluster
    // has a bounded number of query slots; a queued statement then waits out
    // the driver's polling back-off, so single dashboards vary a lot: three
    // rounds, in turn, and the median of their p50s.)
    const ROUNDS = 3;
    const rounds = {single: [], two: [], down: []};
    const statements = {};
    await redis.stop();
    for (let r = 0; r < ROUNDS; r++) {
      for (const [name, n, store] of [['down', 2, true], ['single', 1, false], ['two', 2, false]]) {
        const d = await dashboard(await start(n), ctxFor(store), `${name} ${r}`);
        rounds[name].push(pct(d.lat, 0.5));
        statements[name] = d.statements;
      }
    }
    const med = (name) => pct(rounds[name], 0.5);
    const list = (name) => rounds[name].map(ms).join('/');
    console.log(`Redis stopped, 2 processes: dashboard p50 ${ms(med('down'))} ms (rounds ${list('down')}), ` +
        `${statements.down} statements | 1 process without a store p50 ${ms(med('single'))} ms ` +
        `(${list('single')}; ${(med('down') / med('single')).toFixed(2)}x), ${statements.single} statements | ` +
        `2 processes without a store p50 ${ms(med('two'))} ms (${list('two')}; ` +
        `${(med('down') / med('two')).toFixed(2)}x), ${statements.two} statements`);
  } finally {
    for (const p of plugins) p.stop();
    await redis.dispose();
    emu.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

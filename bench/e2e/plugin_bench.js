// End-to-end benchmarks of the plugin, started as the host starts it,
// against the local Data API emulator; each figure beside a baseline
// measured in the same run with the AWS SDK for JavaScript talking to the
// same emulator directly.
//
//   node bench/e2e/plugin_bench.js [--rows 1000000] [--calls 200] [--panels-only]
//
// Panel latency: statements that take 0, 50 ms, 1 s and 3 s (pg_sleep in
// PostgreSQL behind the emulator), at 1 and 8 clients, each call a distinct
// statement, answered synchronously through the plugin against the SDK
// executing, polling every 5 ms and fetching the same statements: p50, p99
// and DescribeStatement calls per query (the emulator's call counts). Then
// 8 viewers opening a 10-panel dashboard at once (statements executed), and
// the p50 of an answer from the result cache.
//
// Needs a release build (build/release) and the npm peers (scripts/setup.sh).
// Starts PostgreSQL and the emulator in a fresh state folder and stops them.
'use strict';
const path = require('node:path');
const root = path.resolve(__dirname, '../..');
// The npm peers live in tests/interop; make them visible to every module.
process.env.NODE_PATH = path.join(root, 'tests/interop/node_modules');
require('node:module').Module._initPaths();
const {Emulator, Plugin, settings, pluginContext, readFrame} = require(path.join(root, 'tests/e2e/e2e_peer'));
const data = require('@aws-sdk/client-redshift-data');

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const ROWS = arg('rows', 1000000);
const CALLS = arg('calls', 200);
const PANELS_ONLY = process.argv.includes('--panels-only');
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(p * (s.length - 1))].toFixed(2);
};

async function clients(n, total, fn) {
  const lat = [];
  const t0 = now();
  await Promise.all(Array.from({length: n}, async () => {
    for (let i = 0; i < total / n; i++) {
      const s = now();
      await fn();
      lat.push(now() - s);
    }
  }));
  return {lat, secs: (now() - t0) / 1000};
}

async function main() {
  const emu = new Emulator(String(ROWS));
  const plugin = new Plugin(path.join(root, 'build/release/src/main/vantrel-redshift-datasource'),
                            path.join(root, 'src/sdk/genproto/pluginv2'));
  try {
    emu.start();
    await plugin.start(emu.pluginEnv());
    const ctx = pluginContext(settings(emu));
    const v = emu.vars;
    const sdk = new data.RedshiftDataClient({endpoint: v.VT_EMULATOR_ENDPOINT, region: v.AWS_REGION, maxAttempts: 1,
      credentials: {accessKeyId: v.AWS_ACCESS_KEY_ID, secretAccessKey: v.AWS_SECRET_ACCESS_KEY}});
    const target = {ClusterIdentifier: v.VT_EMULATOR_CLUSTER, Database: 'dev', DbUser: 'awsuser'};
    const execute = (sql) => sdk.send(new data.ExecuteStatementCommand({...target, Sql: sql}));
    const waitFor = async (id) => {
      for (;;) {
        const d = await sdk.send(new data.DescribeStatementCommand({Id: id}));
        if (d.Status === 'FINISHED') return d;
        if (['FAILED', 'ABORTED'].includes(d.Status)) throw new Error(`statement ${d.Status}: ${d.Error}`);
        await sleep(5);
      }
    };

    // 0. Panel latency, statements shared, cache hits.
    const calls = async () => (await fetch(`${v.VT_EMULATOR_ENDPOINT}/__admin/calls`)).json();
    const resetCalls = () => fetch(`${v.VT_EMULATOR_ENDPOINT}/__admin/calls`, {method: 'DELETE'});
    let serial = 0;
    const sleepSQL = (secs) => `SELECT 1 AS v FROM (SELECT pg_sleep(${secs})) AS pause /* ${process.pid}-${++serial} */`;
    for (const secs of [0, 0.05, 1, 3]) {
      for (const n of [1, 8]) {
        const total = secs >= 1 ? n * 3 : n * 10;
        await resetCalls();
        const plug = await clients(n, total, async () => {
          const r = (await plugin.query(ctx, [{json: {rawSql: sleepSQL(secs), format: 'table'}}])).responses.A;
          if (r.error) throw new Error(r.error);
        });
        const pc = await calls();
        await resetCalls();
        const base = await clients(n, total, async () => {
          const {Id} = await execute(sleepSQL(secs));
          await waitFor(Id);
          await sdk.send(new data.GetStatementResultCommand({Id}));
        });
        const bc = await calls();
        console.log(`statement of ${secs * 1000} ms, ${n} client(s), ${total} queries: plugin p50 ${pct(plug.lat, 0.5)} ms ` +
            `p99 ${pct(plug.lat, 0.99)} ms, ${((pc.DescribeStatement || 0) / total).toFixed(1)} status checks/query ` +
            `| baseline SDK (5 ms poll) p50 ${pct(base.lat, 0.5)} ms p99 ${pct(base.lat, 0.99)} ms, ` +
            `${((bc.DescribeStatement || 0) / total).toFixed(1)} status checks/query`);
      }
    }
    // 8 viewers open the same 10-panel dashboard at once.
    await resetCalls();
    const dashboard = Array.from({length: 10}, (_, i) =>
      ({rawSql: `SELECT ${i} AS panel FROM (SELECT pg_sleep(0.2)) AS pause /* dashboard ${process.pid} */`, format: 'table'}));
    await Promise.all(Array.from({length: 8}, () => Promise.all(dashboard.map(async (q) => {
      const r = (await plugin.query(ctx, [{json: q}])).responses.A;
      if (r.error) throw new Error(r.error);
    }))));
    console.log(`8 viewers x 10-panel dashboard: ${(await calls()).ExecuteStatement || 0} statements executed (80 queries)`);
    // Answers from the result cache of a data source with resultCacheTTL.
    const cached = pluginContext(settings(emu, {id: 12, uid: 'e2e-cached', jsonData: {resultCacheTTL: '5m'}}));
    const cq = [{json: {rawSql: `SELECT 1 AS v /* cached ${process.pid} */`, format: 'table'}}];
    await plugin.query(cached, cq);
    await resetCalls();
    const hits = await clients(1, 200, async () => {
      const r = (await plugin.query(cached, cq)).responses.A;
      if (r.error) throw new Error(r.error);
    });
    console.log(`result cache hit, 200 calls: p50 ${pct(hits.lat, 0.5)} ms p99 ${pct(hits.lat, 0.99)} ms, ` +
        `${(await calls()).ExecuteStatement || 0} statements executed`);
    if (PANELS_ONLY) return;

    // 1. Small-query overhead: the asynchronous start (gRPC in, middleware,
    // async decision, driver, one ExecuteStatement, Arrow out) against the
    // SDK's own ExecuteStatement; and a whole synchronous query.
    const startQ = {rawSql: 'SELECT 1', format: 'table', meta: {queryFlow: 'async'}};
    await plugin.query(ctx, [{json: startQ}]);
    for (const n of CALLS > 0 ? [1, 8] : []) {
      const base = await clients(n, CALLS, () => execute('SELECT 1'));
      const plug = await clients(n, CALLS, async () => {
        const r = (await plugin.query(ctx, [{json: startQ}])).responses.A;
        if (r.error) throw new Error(r.error);
      });
      console.log(`small query, ${n} client(s), ${CALLS} calls: plugin async start p50 ${pct(plug.lat, 0.5)} ms ` +
          `p99 ${pct(plug.lat, 0.99)} ms | baseline SDK ExecuteStatement p50 ${pct(base.lat, 0.5)} ms p99 ${pct(base.lat, 0.99)} ms`);
      const sync = await clients(n, Math.min(CALLS, 40), async () => {
        const r = (await plugin.query(ctx, [{json: {rawSql: 'SELECT 1', format: 'table'}}])).responses.A;
        if (r.error) throw new Error(r.error);
      });
      const sdkSync = await clients(n, Math.min(CALLS, 40), async () => {
        const {Id} = await execute('SELECT 1');
        await waitFor(Id);
        await sdk.send(new data.GetStatementResultCommand({Id}));
      });
      console.log(`small query, ${n} client(s): plugin synchronous p50 ${pct(sync.lat, 0.5)} ms p99 ${pct(sync.lat, 0.99)} ms ` +
          `| baseline SDK execute+poll(5 ms)+fetch p50 ${pct(sdkSync.lat, 0.5)} ms p99 ${pct(sdkSync.lat, 0.99)} ms`);
    }

    // 2. A large result: ROWS x 6 columns, synchronous, through the plugin,
    // against paging the same result with the SDK.
    const big = 'SELECT id, label, value, ts, id * 2 AS id2, value / 2 AS half FROM big_table';
    const rss0 = plugin.memory();
    let t0 = now();
    const {Id} = await execute(big);
    await waitFor(Id);
    const tExec = now() - t0;
    let rows = 0;
    let token;
    do {
      const page = await sdk.send(new data.GetStatementResultCommand({Id, NextToken: token}));
      rows += page.Records.length;
      token = page.NextToken;
    } while (token);
    const tBase = now() - t0;
    t0 = now();
    const r = (await plugin.query(ctx, [{json: {rawSql: big, format: 'table'}}], {timeoutMs: 600000})).responses.A;
    const tPlugin = now() - t0;
    if (r.error) throw new Error(r.error);
    const f = readFrame(r.frames[0]);
    const mem = plugin.memory();
    console.log(`large query ${f.numRows} rows x ${f.schema.fields.length} columns (${r.frames[0].length} Arrow bytes): ` +
        `plugin ${(tPlugin / 1000).toFixed(2)} s, peak RSS ${(mem.peak / 1024).toFixed(0)} MiB ` +
        `(before ${(rss0.rss / 1024).toFixed(0)} MiB) | baseline SDK execute ${(tExec / 1000).toFixed(2)} s + ` +
        `paging ${rows} rows ${((tBase - tExec) / 1000).toFixed(2)} s = ${(tBase / 1000).toFixed(2)} s`);
  } finally {
    plugin.stop();
    emu.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

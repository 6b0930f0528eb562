// End-to-end benchmarks of the plugin, started as the host starts it,
// against the local Data API emulator; each figure beside a baseline
// measured in the same run with the AWS SDK for JavaScript talking to the
// same emulator directly.
//
//   node bench/e2e/plugin_bench.js [--rows 1000000] [--calls 200] [--panels-only]
//       [--statements "small query,0 ms,50 ms,1 s,3 s,35 s"] [--plugin PATH]
//
// Panel latency: a small query and statements that take 0, 50 ms, 1 s, 3 s
// and 35 s (pg_sleep in PostgreSQL behind the emulator; 35 s is longer than
// one server-side wait), at 1 and 8 clients, each call a distinct
// statement, answered synchronously through the plugin, beside two AWS SDK
// baselines on the same statements (executing, polling every 5 ms and
// fetching; and with WaitTimeSeconds on ExecuteStatement and
// DescribeStatement), and the plugin again on a data source whose endpoint
// refuses the member (the emulator's refuse_wait switch): p50, p99 and Data
// API calls per query by operation (the emulator's call counts). Then 8
// viewers opening a 10-panel dashboard at once (statements executed), and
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
// --plugin PATH benchmarks another build of the plugin.
const PLUGIN = (() => {
  const i = process.argv.indexOf('--plugin');
  return i > 0 ? path.resolve(process.argv[i + 1]) : path.join(root, 'build/release/src/main/vantrel-redshift-datasource');
})();
// --statements "1 s,35 s" measures only those rows of the panel table.
const STATEMENTS = (() => {
  const i = process.argv.indexOf('--statements');
  return i > 0 ? process.argv[i + 1].split(',').map((x) => x.trim()) : null;
})();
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
  const plugin = new Plugin(PLUGIN, path.join(root, 'src/sdk/genproto/pluginv2'));
  try {
    emu.start();
    await plugin.start(emu.pluginEnv());
    plugin.child.on('exit', (code, signal) => {
      if (!stopping) console.error(`the plugin ended during the run: exit ${code}, signal ${signal}`);
    });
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

    // 0. Panel latency and Data API calls, statements shared, cache hits.
    const calls = async () => (await fetch(`${v.VT_EMULATOR_ENDPOINT}/__admin/calls`)).json();
    const resetCalls = () => fetch(`${v.VT_EMULATOR_ENDPOINT}/__admin/calls`, {method: 'DELETE'});
    let serial = 0;
    const sleepSQL = (secs) => `SELECT 1 AS v FROM (SELECT pg_sleep(${secs})) AS pause /* ${process.pid}-${++serial} */`;
    const smallSQL = () => `SELECT 1 AS v /* ${process.pid}-${++serial} */`;
    // The SDK with the service's server-side waits, as a client would use
    // them: the start waits, then status calls wait until the end.
    const WAIT = 30;
    const sdkWaiting = async (sql) => {
      const ex = await sdk.send(new data.ExecuteStatementCommand({...target, Sql: sql, WaitTimeSeconds: WAIT}));
      let {Status: status, HasResultSet: hasResult} = ex;
      while (!['FINISHED', 'FAILED', 'ABORTED'].includes(status)) {
        const d = await sdk.send(new data.DescribeStatementCommand({Id: ex.Id, WaitTimeSeconds: WAIT}));
        ({Status: status, HasResultSet: hasResult} = d);
      }
      if (status !== 'FINISHED') throw new Error(`statement ${status}`);
      if (hasResult) await sdk.send(new data.GetStatementResultCommand({Id: ex.Id}));
    };
    const sdkPolling = async (sql) => {
      const {Id} = await execute(sql);
      await waitFor(Id);
      await sdk.send(new data.GetStatementResultCommand({Id}));
    };
    // A data source of its own for the endpoint that refuses the member, so
    // that what it remembers starts afresh.
    const refusedCtx = pluginContext(settings(emu, {id: 13, uid: 'e2e-refused'}));
    const viaPlugin = (c) => async (sql) => {
      const r = (await plugin.query(c, [{json: {rawSql: sql, format: 'table'}}], {timeoutMs: 600000})).responses.A;
      if (r.error) throw new Error(r.error);
    };
    await viaPlugin(ctx)(smallSQL());  // the data source learns that its endpoint waits
    const perQuery = (c, total) => {
      const f = (k) => String(Number(((c[k] || 0) / total).toFixed(k === 'DescribeStatement' ? 1 : 2)));
      return `${f('ExecuteStatement')}/${f('DescribeStatement')}/${f('GetStatementResult')}` +
          (c.CancelStatement ? ` +${c.CancelStatement} cancel` : '');
    };
    console.log('Panel latency in ms (p50 / p99) and Data API calls per query (ExecuteStatement/DescribeStatement/' +
        'GetStatementResult), the plugin beside the AWS SDK for JavaScript polling every 5 ms and using ' +
        `WaitTimeSeconds (${WAIT} s), and the plugin on an endpoint that refuses the member (a data source of its own):\n`);
    console.log('| statement | clients | queries | plugin | SDK 5 ms poll | SDK waits | plugin, member refused | ' +
        'calls plugin | calls SDK poll | calls SDK waits | calls refused | refused calls |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
    let refusedTotal = 0;
    const t0Bench = now();
    for (const [label, make] of [['small query', smallSQL], ['0 ms', () => sleepSQL(0)], ['50 ms', () => sleepSQL(0.05)],
      ['1 s', () => sleepSQL(1)], ['3 s', () => sleepSQL(3)], ['35 s', () => sleepSQL(35)]]) {
      if (STATEMENTS && !STATEMENTS.includes(label)) continue;
      for (const n of [1, 8]) {
        const long = label === '35 s';
        const total = long ? n : ['1 s', '3 s'].includes(label) ? n * 3 : n * 10;
        const measure = async (fn, refuse = false) => {
          if (refuse) await emu.faults([{kind: 'refuse_wait'}]);
          await resetCalls();
          try {
            const r = await clients(n, total, () => fn(make()));
            return {...r, calls: await calls()};
          } finally {
            if (refuse) await emu.faults(null);
          }
        };
        const plug = await measure(viaPlugin(ctx));
        const poll = await measure(sdkPolling);
        const wait = await measure(sdkWaiting);
        const refused = await measure(viaPlugin(refusedCtx), true);
        refusedTotal += refused.calls.WaitTimeSecondsRefused || 0;
        const p = (r) => `${pct(r.lat, 0.5)} / ${pct(r.lat, 0.99)}`;
        console.log(`| ${label} | ${n} | ${total} | ${p(plug)} | ${p(poll)} | ${p(wait)} | ${p(refused)} | ` +
            `${perQuery(plug.calls, total)} | ${perQuery(poll.calls, total)} | ${perQuery(wait.calls, total)} | ` +
            `${perQuery(refused.calls, total)} | ${refused.calls.WaitTimeSecondsRefused || 0} |`);
      }
    }
    console.log(`\nrefused calls over the whole run: ${refusedTotal} in ${((now() - t0Bench) / 60000).toFixed(1)} min ` +
        '(the data source retries the member every 5 min)');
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
    stopping = true;
    plugin.stop();
    emu.stop();
  }
}
let stopping = false;

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

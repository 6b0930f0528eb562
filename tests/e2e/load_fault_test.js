// Load and fault matrix: 20 concurrent clients x 40 queries, mixed
// synchronous and asynchronous, against the emulator without faults and
// under each fault it can inject. Every query must either succeed or end
// with a clear error in its own response; the plugin must not crash, must
// leave no statement of ours running in PostgreSQL, and its memory must
// come back near its baseline. Prints the figures as JSON lines.
'use strict';
const assert = require('node:assert/strict');
const {after, before, test} = require('node:test');
const {Emulator, Plugin, settings, pluginContext, readFrame} = require('./e2e_peer');

const CLIENTS = Number(process.env.E2E_CLIENTS || 20);
const PER_CLIENT = Number(process.env.E2E_QUERIES || 40);
const MARKER = 'load_marker';
const emu = new Emulator();
const plugin = new Plugin(process.env.PLUGIN, process.env.PLUGIN_PROTO_DIR);
let ctx;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  emu.start();
  await plugin.start(emu.pluginEnv());
  ctx = pluginContext(settings(emu));
});
after(() => {
  plugin.stop();
  emu.stop();
});

const SQL = `SELECT host, metric, value, 1 AS ${MARKER} FROM metrics ORDER BY time, host, metric LIMIT 200`;

// One query: synchronous, or the asynchronous flow to its end. Resolves
// {ok, error} — never rejects for a per-query failure.
async function one(i) {
  const t0 = process.hrtime.bigint();
  const done = (error) => ({error, ms: Number(process.hrtime.bigint() - t0) / 1e6});
  const check = (r) => {
    if (r.error) {
      assert.ok(['downstream', 'plugin'].includes(r.errorSource), `source of ${r.error}`);
      return r.error;
    }
    const f = readFrame(r.frames[0]);
    assert.equal(f.table.numRows, 200);
    return '';
  };
  if (i % 2 === 0) {
    const r = (await plugin.query(ctx, [{refId: 'A', json: {rawSql: SQL, format: 'table'}}], {timeoutMs: 120000})).responses.A;
    return done(check(r));
  }
  const q = {rawSql: SQL, format: 'table', meta: {queryFlow: 'async'}};
  let r = (await plugin.query(ctx, [{refId: 'A', json: q}])).responses.A;
  if (r.error) return done(check(r));
  const {queryID} = readFrame(r.frames[0]).meta.custom;
  for (let k = 0; k < 600; k++) {
    await sleep(50);
    r = (await plugin.query(ctx, [{refId: 'A', json: {...q, queryID}}])).responses.A;
    if (r.error) return done(check(r));
    const status = readFrame(r.frames[0]).meta.custom.status;
    if (status === 'finished') return done(check(r));
    if (status === 'failed' || status === 'canceled') return done(`status ${status}`);
  }
  return done('never finished');
}

function kind(error) {
  if (!error) return 'ok';
  return error.replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/g, 'ID').replace(/http:\/\/127\.0\.0\.1:\d+/g, 'ENDPOINT').slice(0, 200);
}

const FAULTS = [
  ['none', null],
  ['throttle', [{kind: 'throttle', operation: '*', count: -1, probability: 0.2}]],
  ['server_error', [{kind: 'server_error', operation: '*', count: -1, probability: 0.2}]],
  ['latency', [{kind: 'latency', operation: '*', count: -1, probability: 0.5, latencyMs: 200}]],
  ['drop', [{kind: 'drop', operation: '*', count: -1, probability: 0.1}]],
  ['truncate', [{kind: 'truncate', operation: 'GetStatementResult', count: -1, probability: 0.2}]],
  ['malformed', [{kind: 'malformed', operation: '*', count: -1, probability: 0.1}]],
  ['fail_statement', [{kind: 'fail_statement', operation: '*', count: -1, probability: 0.5, match: MARKER,
    message: 'ERROR: injected failure'}]],
];

test('load and fault matrix', {timeout: 1_800_000}, async () => {
  await one(0);  // warm up the instance and its clients
  await one(1);
  const baseline = plugin.memory().rss;
  const report = [];
  for (const [name, rules] of FAULTS) {
    await emu.faults(rules);
    const results = [];
    await Promise.all(Array.from({length: CLIENTS}, async (_, c) => {
      for (let i = 0; i < PER_CLIENT; i++) {
        try {
          results.push(await one(c + i));
        } catch (e) {
          results.push({error: `call failed: ${e.message}`, ms: 0});
        }
      }
    }));
    await emu.faults(null);
    assert.ok(plugin.alive(), `plugin died under ${name}`);
    const errors = {};
    for (const r of results) if (r.error) errors[kind(r.error)] = (errors[kind(r.error)] || 0) + 1;
    const ms = results.map((r) => r.ms).sort((a, b) => a - b);
    const pct = (p) => Math.round(ms[Math.floor(p * (ms.length - 1))]);
    const mem = plugin.memory();
    const row = {fault: name, queries: results.length, errors, p50_ms: pct(0.5), p99_ms: pct(0.99),
      rss_mib: Math.round(mem.rss / 1024), peak_rss_mib: Math.round(mem.peak / 1024)};
    report.push(row);
    console.log(JSON.stringify(row));
    // No call itself failed: every failure is inside its query's response.
    assert.equal(Object.keys(errors).filter((k) => k.startsWith('call failed')).length, 0, JSON.stringify(errors));
    if (name === 'none') assert.deepEqual(errors, {}, name);
  }
  // Nothing of ours is left running, and memory came back.
  let left = 1;
  for (let i = 0; i < 50 && left > 0; i++) {
    left = emu.running(MARKER);
    if (left) await sleep(200);
  }
  assert.equal(left, 0, 'statements left running');
  await sleep(500);
  const end = plugin.memory().rss;
  console.log(JSON.stringify({baseline_rss_mib: Math.round(baseline / 1024), end_rss_mib: Math.round(end / 1024)}));
  assert.ok(end < baseline + 128 * 1024, `RSS ${end} KiB vs baseline ${baseline} KiB`);
});

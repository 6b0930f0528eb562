// Two plugin processes, as two host replicas start them, against one Data
// API emulator and one real redis-server: answers and statements shared
// through the store, and every panel still answered when the store or a
// process goes away.
// Usage: node --test shared_store_e2e_test.js   (PLUGIN, PLUGIN_PROTO_DIR
// and VT_EMULATOR_BIN in the environment)
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {after, before, test} = require('node:test');
const {Emulator, Plugin, settings, pluginContext, readFrame} = require('./e2e_peer');
const {Redis} = require('./redis_peer');

const password = 'e2e-store-pw-Zq81';
const emu = new Emulator();
const redis = new Redis(password);
const plugins = [];
let config;

function newPlugin() {
  const p = new Plugin(process.env.PLUGIN, process.env.PLUGIN_PROTO_DIR);
  plugins.push(p);
  return p;
}
let p1 = newPlugin();
const p2 = newPlugin();

before(async () => {
  emu.start();
  await redis.start();
  config = {VT_SQL_RESULT_CACHE_REDIS_URL: redis.url()};
  await p1.start(emu.pluginEnv(), 'p1');
  await p2.start(emu.pluginEnv(), 'p2');
  p1.readOutput();
  p2.readOutput();
});

after(async () => {
  for (const p of plugins) p.stop();
  await redis.dispose();
  emu.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function ctxFor(ds, org = 1) {
  return {...pluginContext(settings(emu, ds), config), orgId: org};
}

async function executed() {
  const r = await fetch(`${emu.endpoint}/__admin/calls`);
  return (await r.json()).ExecuteStatement || 0;
}

// One panel's answer: its rows of the first column and its notices.
async function panel(plugin, ctx, sql) {
  const resp = await plugin.query(ctx, [{refId: 'A', json: {rawSql: sql, format: 'table'}}]);
  const r = resp.responses.A;
  assert.equal(r.error, '', r.error);
  const f = readFrame(r.frames[0]);
  const rows = [];
  for (let i = 0; i < f.numRows; i++) rows.push(Number(f.col(0).get(i)));
  return {rows, notices: ((f.meta && f.meta.notices) || []).map((n) => n.text)};
}

const cached = (p) => p.notices.some((t) => t.startsWith('Served from the result cache'));
// Each data source of a test has its own ID (the host keys instances by
// ID and update time).
const ids = new Map();
const cacheDS = (uid, extra = {}) => {
  if (!ids.has(uid)) ids.set(uid, 30 + ids.size);
  return {id: ids.get(uid), uid, jsonData: {resultCacheTTL: '60s'}, ...extra};
};

test('a query answered on process 1 is a hit on process 2: one statement in all', async () => {
  const ctx = ctxFor(cacheDS('hit'));
  const start = await executed();
  const first = await panel(p1, ctx, 'SELECT 41 AS v');
  const second = await panel(p2, ctx, 'SELECT 41 AS v');
  assert.deepEqual(first.rows, [41]);
  assert.deepEqual(second.rows, [41]);
  assert.equal(cached(first), false);
  assert.equal(cached(second), true);
  assert.equal(await executed() - start, 1);
});

test('six viewers split across the two processes at the same moment: one statement', async () => {
  // No resultCacheTTL: the statement is shared while in flight only.
  const ctx = ctxFor({id: 22, uid: 'flight'});
  const sql = 'SELECT v FROM (SELECT pg_sleep(1), 7 AS v) s';
  const start = await executed();
  const answers = await Promise.all([0, 1, 2, 3, 4, 5].map((i) => panel(i % 2 ? p2 : p1, ctx, sql)));
  for (const a of answers) assert.deepEqual(a.rows, [7]);
  assert.equal(await executed() - start, 1);
});

test("the runner's process killed mid-statement: the waiters still get their rows", async () => {
  const ctx = ctxFor({id: 23, uid: 'crash'});
  const sql = 'SELECT v FROM (SELECT pg_sleep(3), 9 AS v) s';
  const start = await executed();
  const doomed = panel(p1, ctx, sql).catch(() => null);
  for (let i = 0; i < 200 && await executed() === start; i++) await sleep(20);
  assert.equal(await executed() - start, 1);
  const waiters = [0, 1, 2].map(() => panel(p2, ctx, sql));
  await sleep(300);
  p1.child.kill('SIGKILL');
  await doomed;
  for (const a of await Promise.all(waiters)) assert.deepEqual(a.rows, [9]);
  // The lease lapsed without an answer and process 2 ran it once itself.
  assert.equal(await executed() - start, 2);
  p1 = newPlugin();
  await p1.start(emu.pluginEnv(), 'p1b');
  p1.readOutput();
});

test('another org, another data source or a changed setting runs its own statement', async () => {
  const sql = 'SELECT 5 AS v';
  const start = await executed();
  await panel(p1, ctxFor(cacheDS('scoped')), sql);
  const others = [
    await panel(p2, ctxFor(cacheDS('scoped'), 2), sql),
    await panel(p2, ctxFor(cacheDS('scoped-other')), sql),
    await panel(p2, ctxFor(cacheDS('scoped', {lastUpdatedMS: 2000})), sql),
  ];
  for (const o of others) assert.equal(cached(o), false);
  assert.equal(await executed() - start, 4);
  assert.equal(cached(await panel(p2, ctxFor(cacheDS('scoped')), sql)), true);
  assert.equal(await executed() - start, 4);
});

test('a corrupted entry written into Redis by hand is ignored', async () => {
  const ctx = ctxFor(cacheDS('corrupt'));
  const sql = 'SELECT 6 AS v';
  const start = await executed();
  await panel(p1, ctx, sql);
  const keys = redis.cli('--scan', '--pattern', 'vantrel:sql:*:answer').split('\n').filter((k) => k);
  assert.ok(keys.length > 0);
  for (const k of keys) redis.cli('SET', k, 'VTSA\x01\x01garbage', 'PX', '60000');
  const again = await panel(p2, ctx, sql);
  assert.deepEqual(again.rows, [6]);
  assert.equal(cached(again), false);
  assert.equal(await executed() - start, 2);
});

test('Redis stopped during the run: every panel is still answered within the usual time and the timeout', async () => {
  const sqls = (uid) => [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((i) => [i, `SELECT ${i} AS v, '${uid}' AS w`]);
  // Each panel's time, one after the other, alternating processes.
  const timed = async (uid) => {
    const times = [];
    for (const [i, sql] of sqls(uid)) {
      const t0 = Date.now();
      assert.deepEqual((await panel(i % 2 ? p2 : p1, ctxFor(cacheDS(uid)), sql)).rows, [i]);
      times.push(Date.now() - t0);
    }
    return times;
  };
  const usual = await timed('up');
  await redis.stop();
  assert.throws(() => redis.cli('PING'));
  const down = await timed('down');
  // Short store timeouts (tens of ms) and a breaker: each panel within the
  // slowest usual one and a margin for a loaded machine.
  const bound = Math.max(...usual) + 250;
  for (const t of down) assert.ok(t < bound, `store down: ${down.join(', ')} ms; up: ${usual.join(', ')} ms`);
  // A whole dashboard at once on both processes: every panel answered.
  await Promise.all(sqls('down-burst').map(async ([i, sql]) =>
    assert.deepEqual((await panel(i % 2 ? p2 : p1, ctxFor(cacheDS('down-burst')), sql)).rows, [i])));
});

test("the URL's password is not in the plugins' output", async () => {
  const metrics = await p2.metrics(ctxFor(cacheDS('hit')));
  assert.match(metrics, /plugins_sql_shared_store_requests_total/);
  assert.ok(!metrics.includes(password));
  // The output streams catch up.
  for (let i = 0; i < 100 && !p2.output.includes('Shared result store unavailable'); i++) await sleep(50);
  let sawStore = false;
  for (const p of plugins) {
    const out = fs.readFileSync(p.logFile, 'utf8') + p.output;
    assert.ok(!out.includes(password), 'password in the output');
    assert.ok(!out.includes(encodeURIComponent(password)));
    sawStore = sawStore || out.includes('Shared result store unavailable');
  }
  assert.ok(sawStore, 'the store logged its state');
});

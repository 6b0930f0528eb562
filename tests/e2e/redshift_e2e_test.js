// The Redshift plugin end to end: started as the host starts it, spoken to
// with @grpc/grpc-js, querying the local Data API emulator and the real
// PostgreSQL behind it; frames are read back with apache-arrow.
// Usage: node --test redshift_e2e_test.js   (PLUGIN, PLUGIN_PROTO_DIR and
// VT_EMULATOR_BIN in the environment)
'use strict';
const assert = require('node:assert/strict');
const {after, before, describe, test} = require('node:test');
const {Emulator, Plugin, settings, pluginContext, readFrame} = require('./e2e_peer');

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

const async = (json) => ({...json, meta: {queryFlow: 'async'}});
const custom = (resp) => readFrame(resp.frames[0]).meta.custom;

async function runAsync(json, refId = 'A') {
  let r = (await plugin.query(ctx, [{refId, json: async(json)}])).responses[refId];
  assert.equal(r.error, '');
  const {queryID, status} = custom(r);
  assert.equal(status, 'started');
  const seen = [];
  for (let i = 0; i < 200; i++) {
    r = (await plugin.query(ctx, [{refId, json: async({...json, queryID})}])).responses[refId];
    if (r.error) return {r, queryID, seen};
    const s = custom(r).status;
    if (seen[seen.length - 1] !== s) seen.push(s);
    if (!['submitted', 'running'].includes(s)) return {r, queryID, seen};
    await sleep(100);
  }
  throw new Error('statement did not end');
}

describe('health', () => {
  test('OK with the emulator; the AWS error text with a wrong key', async () => {
    assert.deepEqual(await plugin.health(ctx), {status: 'OK', message: 'Data source is working', jsonDetails: Buffer.alloc(0)});
    const bad = pluginContext(settings(emu, {id: 12, uid: 'badkey', secure: {accessKey: 'AKIANOTKNOWN', secretKey: 'x'}}));
    const h = await plugin.health(bad);
    assert.equal(h.status, 'ERROR');
    assert.match(h.message, /UnrecognizedClientException|security token/);
  });
});

describe('synchronous queries', () => {
  test('time series with macros, long to wide with labels', async () => {
    const resp = await plugin.query(ctx, [{refId: 'ts', json: {
      rawSql: "SELECT $__timeGroup(time, '10m'), host, avg(value) AS cpu FROM metrics " +
              "WHERE $__timeFilter(time) AND metric = 'cpu' GROUP BY 1, 2 ORDER BY 1, 2",
      format: 'timeseries'}}]);
    const r = resp.responses.ts;
    assert.equal(r.error, '');
    assert.equal(r.frames.length, 1);
    const f = readFrame(r.frames[0]);
    assert.equal(f.meta.executedQueryString,
        "SELECT floor(extract(epoch from time)/600)*600 AS \"time\", host, avg(value) AS cpu FROM metrics " +
        "WHERE time BETWEEN '2024-01-01T00:00:00Z' AND '2024-01-01T01:00:00Z' AND metric = 'cpu' GROUP BY 1, 2 ORDER BY 1, 2");
    const names = f.table.schema.fields.map((x) => x.name);
    assert.deepEqual(names, ['time', 'cpu', 'cpu', 'cpu', 'cpu']);
    const labels = f.table.schema.fields.slice(1).map((x) => JSON.parse(x.metadata.get('labels')).host);
    assert.deepEqual(labels, ['cache-1', 'db-1', 'web-1', 'web-2']);
    assert.equal(f.table.numRows, 7);  // 00:00 .. 01:00 every 10 minutes
    assert.equal(f.table.getChildAt(0).get(1), 1704067800000);
  });

  test('every column type, and a row of NULLs', async () => {
    const r = (await plugin.query(ctx, [{refId: 't', json: {rawSql: 'SELECT * FROM all_types ORDER BY c_int2 NULLS LAST', format: 'table'}}])).responses.t;
    assert.equal(r.error, '');
    const {table} = readFrame(r.frames[0]);
    const types = Object.fromEntries(table.schema.fields.map((x) => [x.name, String(x.type)]));
    assert.deepEqual(types, {
      c_int2: 'Int16', c_int4: 'Int32', c_int8: 'Int64', c_float4: 'Float32', c_float8: 'Float64',
      c_numeric: 'Float64', c_bool: 'Bool', c_char: 'Utf8', c_varchar: 'Utf8', c_text: 'Utf8',
      c_date: 'Utf8', c_time: 'Timestamp<NANOSECOND>', c_timetz: 'Timestamp<NANOSECOND>',
      c_timestamp: 'Timestamp<NANOSECOND>', c_timestamptz: 'Timestamp<NANOSECOND>', c_super: 'Utf8',
    });
    const row = (i) => Object.fromEntries(table.schema.fields.map((x, j) => [x.name, table.getChildAt(j).get(i)]));
    const first = row(0);
    assert.equal(first.c_int2, -32768);
    assert.equal(first.c_int8, -9223372036854775808n);
    assert.equal(first.c_float8, 1e300);
    assert.equal(first.c_varchar, 'quote " and \\');
    assert.equal(first.c_date, '1999-12-31T00:00:00Z');
    const last = row(table.numRows - 1);
    for (const [k, v] of Object.entries(last)) assert.equal(v, null, k);
  });

  test('far dates, clamped timestamps with a notice, non-finite doubles', async () => {
    const sql = "SELECT date '9999-12-31' AS valid_to, date '0001-01-01' AS valid_from, " +
        "timestamp '9999-12-31 23:59:59' AS open_end, 'NaN'::float8 AS f_nan, " +
        "'Infinity'::float8 AS f_inf, '-Infinity'::float4 AS f_ninf";
    const r = (await plugin.query(ctx, [{refId: 'far', json: {rawSql: sql, format: 'table'}}])).responses.far;
    assert.equal(r.error, '');
    const f = readFrame(r.frames[0]);
    const v = (i) => f.table.getChildAt(i).get(0);
    assert.equal(v(0), '9999-12-31T00:00:00Z');
    assert.equal(v(1), '0001-01-01T00:00:00Z');
    assert.equal(new Date(Number(v(2))).toISOString(), '2262-04-11T23:47:16.854Z');
    assert.ok(Number.isNaN(v(3)));
    assert.equal(v(4), Infinity);
    assert.equal(v(5), -Infinity);
    assert.deepEqual(f.meta.notices, [{severity: 'warning', text:
        'Column open_end has values outside the supported time range (1677-09-21 to 2262-04-11); ' +
        'they are shown at its nearest end'}]);
  });

  test('a statement without a result set answers an empty frame', async () => {
    const sql = 'CREATE TEMP TABLE vt_e2e_no_rows (x int)';
    for (const format of ['table', 'timeseries']) {
      const r = (await plugin.query(ctx, [{refId: 'ddl', json: {rawSql: sql, format}}])).responses.ddl;
      assert.equal(r.error, '', format);
      const f = readFrame(r.frames[0]);
      assert.equal(f.meta.executedQueryString, sql, format);
      assert.equal(f.table.schema.fields.length, 0, format);
    }
  });

  test('errors stay in their own response, with text, status and source', async () => {
    const resp = await plugin.query(ctx, [
      {refId: 'ok', json: {rawSql: 'SELECT 1 AS one', format: 'table'}},
      {refId: 'missing', json: {rawSql: 'SELECT * FROM no_such_table', format: 'table'}},
      {refId: 'macro', json: {rawSql: 'SELECT $__timeGroup(time)', format: 'table'}},
      {refId: 'args', json: {rawSql: 'SELECT 1', connectionArgs: {}, format: 'table'}},
    ]);
    const r = resp.responses;
    assert.equal(r.ok.error, '');
    assert.match(r.missing.error, /^error querying the database: error executing query: ERROR: relation "no_such_table" does not exist/);
    assert.equal(r.missing.errorSource, 'downstream');
    assert.equal(r.macro.error,
        'Could not apply macros: macro $__timeGroup needs time column and interval: unexpected number of arguments');
    assert.equal(r.macro.errorSource, 'downstream');
    assert.equal(r.macro.status, 500);
    assert.equal(r.missing.status, 500);
    assert.equal(readFrame(r.macro.frames[0]).name, 'macro');
    assert.equal(r.args.error, '');  // {} exactly is accepted on the synchronous path
  });

  test('a cancelled request cancels its statement on Redshift', async () => {
    await assert.rejects(plugin.query(ctx, [{refId: 's', json: {rawSql: 'SELECT pg_sleep(31), 1 AS sync_cancel', format: 'table'}}],
        {cancelAfterMs: 1500}), /CANCELLED|Cancelled/);
    let left = 1;
    for (let i = 0; i < 50 && left > 0; i++) {
      await sleep(100);
      left = emu.running('sync_cancel');
    }
    assert.equal(left, 0);
  });
});

// A request is read only while the requests received and not yet answered
// fit the plugin's budget (48 MiB, a request being read counting as the
// 16 MiB the plugin accepts); the rest stay in the host. Handlers of large
// requests (from 1 MiB) run while their bytes fit 32 MiB.
describe('large requests under the memory budgets', () => {
  test('a few are held and run at a time, and every one completes, as does a small one sent among them', async () => {
    const pad = 'p'.repeat(15e6);
    const json = (i) => ({rawSql: `SELECT ${i} AS large_budget FROM (SELECT pg_sleep(0.5)) AS s`, format: 'table', pad});
    const base = plugin.memory().rss;
    let pending = 16;
    const large = Array.from({length: pending}, (_, i) =>
      plugin.query(ctx, [{refId: 'L', json: json(i)}], {timeoutMs: 120000}).finally(() => pending--));
    let most = 0;
    let seen = 0;
    let grew = 0;
    const watch = (async () => {
      while (pending > 0) {
        const n = emu.running('large_budget');
        most = Math.max(most, n);
        seen += n;
        grew = Math.max(grew, plugin.memory().rss - base);
        await sleep(50);
      }
    })();
    await sleep(300);
    const small = await plugin.query(ctx, [{refId: 'S', json: {rawSql: 'SELECT 1 AS n', format: 'table'}}]);
    // It waited its turn to be read behind the large ones sent before it.
    assert.equal(small.responses.S.error, '');
    for (const r of await Promise.all(large)) assert.equal(r.responses.L.error, '');
    await watch;
    // 15 MB each: two fit in 32 MiB.
    assert.ok(seen > 0, 'no large statement was seen running');
    assert.ok(most <= 2, `${most} large statements ran at once`);
    // 240 MB were sent; the plugin holds at most 48 MiB of them at once,
    // and its handlers a few times their own.
    assert.ok(grew < 200 * 1024, `resident memory grew by ${Math.round(grew / 1024)} MiB`);
    assert.ok(plugin.alive());
  });
});

// However a synchronous request ends, nothing it started keeps running on
// the cluster: neither a statement whose request ran out of time, nor one
// whose ExecuteStatement answer was lost with the request.
describe('requests that run out of time', () => {
  const stillRunning = async (marker, forMs) => {
    let most = 0;
    for (const end = Date.now() + forMs; Date.now() < end;) {
      most = Math.max(most, emu.running(marker));
      await sleep(100);
    }
    return most;
  };

  test('a timed-out request cancels its statement on Redshift', async () => {
    await assert.rejects(plugin.query(ctx, [{refId: 'd', json: {rawSql: 'SELECT pg_sleep(32), 1 AS sync_deadline', format: 'table'}}],
        {timeoutMs: 1500}), /DEADLINE_EXCEEDED|Deadline/);
    let left = 1;
    for (let i = 0; i < 50 && left > 0; i++) {
      await sleep(100);
      left = emu.running('sync_deadline');
    }
    assert.equal(left, 0);
    assert.equal(await stillRunning('sync_deadline', 1000), 0);
  });

  test('a statement whose ExecuteStatement answer is lost is found again and cancelled', async () => {
    // The service holds the first ExecuteStatement for 3 s: the request's
    // deadline passes while the call is in flight, and the statement only
    // starts after the plugin has given up on the answer.
    await emu.faults([{kind: 'latency', operation: 'ExecuteStatement', latencyMs: 3000, count: 1}]);
    try {
      await assert.rejects(plugin.query(ctx, [{refId: 'l', json: {rawSql: 'SELECT pg_sleep(34), 1 AS lost_answer', format: 'table'}}],
          {timeoutMs: 1000}), /DEADLINE_EXCEEDED|Deadline/);
      // The plugin's second call names the statement and cancels it at
      // once; from then until well past the held call's end, nothing runs.
      await sleep(500);
      assert.equal(await stillRunning('lost_answer', 4500), 0);
    } finally {
      await emu.faults(null);
    }
  });
});

// Viewers opening one dashboard together share one statement per panel.
// When all their deadlines fall on the same instant, each viewer still
// leaves at its deadline, the shared statement is cancelled once the last
// has gone, and later deadlines of the process still fire.
describe('shared statements under equal deadlines', () => {
  const gone = async (marker, withinMs) => {
    for (const end = Date.now() + withinMs; Date.now() < end; await sleep(50)) {
      if (emu.running(marker) === 0) return true;
    }
    return emu.running(marker) === 0;
  };

  test('16 viewers of one slow panel, then a further query, each cancelled by its deadline', async () => {
    for (let round = 0; round < 3; round++) {
      const marker = `shared_deadline_${round}`;
      const json = {rawSql: `SELECT pg_sleep(4), 1 AS ${marker}`, format: 'table'};
      const outs = await Promise.all(Array.from({length: 16}, () =>
        plugin.query(ctx, [{refId: 'A', json}], {timeoutMs: 1500}).then(() => 'answered', (e) => String(e))));
      for (const o of outs) assert.match(o, /DEADLINE_EXCEEDED|Deadline/);
      // The statement would end by itself 2.5 s after the deadline: it is
      // cancelled well before.
      assert.ok(await gone(marker, 1000), `${marker} still running after every viewer left`);

      const further = `further_deadline_${round}`;
      await assert.rejects(plugin.query(ctx, [{refId: 'B', json: {rawSql: `SELECT pg_sleep(30), 1 AS ${further}`, format: 'table'}}],
          {timeoutMs: 1000}), /DEADLINE_EXCEEDED|Deadline/);
      assert.ok(await gone(further, 1000), `${further} still running 1 s after its deadline`);
    }
  });
});

describe('asynchronous queries', () => {
  test('start, poll, fetch', async () => {
    const {r, queryID, seen} = await runAsync({rawSql: 'SELECT host, count(*) AS n FROM metrics, (SELECT pg_sleep(0.5)) s GROUP BY 1 ORDER BY 1', format: 'table'});
    assert.equal(r.error, '');
    assert.equal(seen[seen.length - 1], 'finished');
    const f = readFrame(r.frames[0]);
    assert.deepEqual(f.meta.custom, {queryID, status: 'finished'});
    assert.equal(f.table.numRows, 4);
    assert.equal(f.table.getChildAt(1).get(0), 4320n);
  });

  test('an empty result finishes with a frame; a failing statement fails', async () => {
    const {r} = await runAsync({rawSql: 'SELECT 1 AS x WHERE false', format: 'table'});
    assert.equal(r.error, '');
    assert.equal(custom(r).status, 'finished');
    const failed = await runAsync({rawSql: 'SELECT * FROM nowhere', format: 'table'});
    assert.match(failed.r.error, /error executing query: ERROR: relation "nowhere" does not exist/);
    assert.equal(failed.r.errorSource, 'downstream');
  });

  test('a statement without a result set finishes with an empty frame', async () => {
    const sql = 'CREATE TEMP TABLE vt_e2e_async_no_rows (x int)';
    const {r} = await runAsync({rawSql: sql, format: 'table'});
    assert.equal(r.error, '');
    assert.equal(custom(r).status, 'finished');
    const f = readFrame(r.frames[0]);
    assert.equal(f.meta.executedQueryString, sql);
    assert.equal(f.table.schema.fields.length, 0);
  });

  test('cancel through /cancel: status canceled, statement gone', async () => {
    let r = (await plugin.query(ctx, [{refId: 'c', json: async({rawSql: 'SELECT pg_sleep(33), 1 AS async_cancel', format: 'table'})}])).responses.c;
    const {queryID} = custom(r);
    await sleep(300);
    const c = await plugin.callResource(ctx, 'cancel', JSON.stringify({queryId: queryID}));
    assert.deepEqual([c.status, c.body], [200, '"Successfully canceled"']);
    for (let i = 0; i < 50; i++) {
      r = (await plugin.query(ctx, [{refId: 'c', json: async({rawSql: 'x', queryID})}])).responses.c;
      if (custom(r).status === 'canceled') break;
      await sleep(100);
    }
    assert.equal(r.error, '');
    assert.equal(custom(r).status, 'canceled');
    assert.equal(emu.running('async_cancel'), 0);
  });

  test('alerts and connection arguments', async () => {
    const q = {refId: 'a', json: async({rawSql: 'SELECT 7 AS seven', format: 'table'})};
    const alert = (await plugin.query(ctx, [q], {headers: {FromAlert: 'true'}})).responses.a;
    assert.equal(readFrame(alert.frames[0]).table.getChildAt(0).get(0), 7);
    const args = (await plugin.query(ctx, [{refId: 'a', json: {...q.json, connectionArgs: {}}}])).responses.a;
    assert.equal(args.error, 'received connection arguments but the feature is not enabled');
    assert.equal(args.errorSource, 'plugin');
  });
});

describe('resource routes', () => {
  const call = (p, body, method) => plugin.callResource(ctx, p, body, method);
  test('listings', async () => {
    const json = async (p, body = '') => {
      const r = await call(p, body);
      assert.equal(r.status, 200, `${p}: ${r.body}`);
      assert.deepEqual(r.headers['Content-Type'].values, ['application/json']);
      return JSON.parse(r.body);
    };
    assert.deepEqual(await json('databases', '{}'), ['dev', 'analytics']);
    assert.ok((await json('schemas')).includes('public'));
    assert.deepEqual((await json('tables', '{"schema":"public"}')).sort(), ['all_types', 'big_table', 'demo_loaded', 'metrics']);
    assert.deepEqual(await json('columns', '{"schema":"public","table":"metrics"}'), ['time', 'host', 'metric', 'value']);
    const secrets = await json('secrets');
    assert.equal(secrets.length, 1);
    assert.equal(secrets[0].name, 'vantrel-demo-redshift');
    assert.deepEqual(await json('secret', JSON.stringify({secretARN: secrets[0].arn})),
        {dbClusterIdentifier: 'vantrel-demo', username: 'awsuser'});
    const clusters = await json('clusters');
    assert.deepEqual(clusters.map((c) => [c.clusterIdentifier, c.database]), [['vantrel-demo', 'dev']]);
    assert.deepEqual((await json('workgroups')).map((w) => [w.workgroupName, w.database]), [['vantrel-serverless', '']]);
    assert.deepEqual(await json('regions'), []);
    assert.deepEqual(await json('externalId'), {externalId: ''});
  });

  test('errors', async () => {
    const cases = [
      ['cancel', '{"queryId":""}', 400, '"empty queryID"'],
      ['cancel', '{"queryID":"x"}', 400, '"empty queryID"'],
      ['secret', 'not json', 400, null],  // plain text
      ['databases', 'not json', 400, null],
      ['nothing', '', 404, '404 page not found\n'],
      ['schemas', '{"a":1}', 400, 'invalid value for "a": expected a string, got a number'],
    ];
    for (const [p, body, status, want] of cases) {
      const r = await call(p, body);
      assert.equal(r.status, status, p);
      if (want !== null) assert.equal(r.body, want, p);
    }
    const plain = await call('secret', 'not json');
    assert.notEqual(plain.body[0], '"');
    const quoted = await call('databases', 'not json');
    assert.equal(quoted.body[0], '"');
  });

  test('external ID from the host configuration', async () => {
    const r = await plugin.callResource(pluginContext(settings(emu), {AWS_AUTH_EXTERNAL_ID: 'ext-<1>'}), 'externalId');
    assert.equal(r.body, '{"externalId":"ext-\\u003c1\\u003e"}');
  });
});

describe('HAR capture', () => {
  // A data source with every kind of secret at once: source keys with a
  // session token, a role to assume, a Secrets Manager secret for the
  // database and a custom header. The HAR of its first query (which also
  // assumes the role) must hold none of their values, nor the keys STS
  // answers with.
  test('no secret value reaches the document', async () => {
    const {STSClient, AssumeRoleCommand} = require('@aws-sdk/client-sts');
    const v = emu.vars;
    const sts = new STSClient({region: v.AWS_REGION, endpoint: v.VT_EMULATOR_ENDPOINT,
      credentials: {accessKeyId: v.AWS_ACCESS_KEY_ID, secretAccessKey: v.AWS_SECRET_ACCESS_KEY}});
    const source = (await sts.send(new AssumeRoleCommand({
      RoleArn: 'arn:aws:iam::123456789012:role/har-source', RoleSessionName: 'har-e2e'}))).Credentials;
    const [secret] = JSON.parse((await plugin.callResource(ctx, 'secrets')).body);
    const customValue = `custom-header-${process.pid}-${Date.now()}`;
    const ds = settings(emu, {id: 31, uid: 'har', jsonData: {
      assumeRoleARN: 'arn:aws:iam::123456789012:role/har-target',
      useManagedSecret: true, managedSecret: {name: secret.name, arn: secret.arn},
      httpHeaderName1: 'X-Vt-Custom'},
    secure: {accessKey: source.AccessKeyId, secretKey: source.SecretAccessKey,
      sessionToken: source.SessionToken, httpHeaderValue1: customValue}});
    const resp = await plugin.query(pluginContext(ds), [{refId: 'A', json: {rawSql: 'SELECT 1 AS one', format: 'table'}}],
        {headers: {'X-Vantrel-HAR-Capture': 'true'}});
    assert.equal(resp.responses.A.error, '');
    const frame = readFrame(resp.responses.__har__har.frames[0]);
    const text = frame.meta.custom.har;
    const har = JSON.parse(text);
    assert.ok(har.log.entries.length >= 2, text);

    for (const value of [source.SecretAccessKey, source.SessionToken, v.AWS_SECRET_ACCESS_KEY, customValue,
      'not-used-by-the-emulator']) {
      assert.ok(!text.includes(value), `a secret value is in the HAR: ${value.slice(0, 6)}...`);
    }
    // The keys the plugin got from STS, and the answers that carry secrets.
    for (const marker of [/SecretAccessKey/, /SessionToken/, /SecretString/, /EMU[0-9a-f]{16,}/i]) {
      assert.doesNotMatch(text, marker);
    }
    const header = (e, name) => e.request.headers.find((h) => h.name.toLowerCase() === name.toLowerCase());
    for (const e of har.log.entries) {
      // Only the query's own Data API exchanges are recorded.
      assert.match(header(e, 'X-Amz-Target').value, /^RedshiftData\./, e.request.url);
      assert.equal(header(e, 'X-Amz-Security-Token').value, 'REDACTED');
      assert.equal(header(e, 'X-Vt-Custom').value, 'REDACTED');
      assert.equal(header(e, 'Authorization').value, 'REDACTED');
    }
  });
});

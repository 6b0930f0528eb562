// Conformance of the local Data API emulator, judged by the official AWS SDK
// for JavaScript v3: every operation the plugin uses, paging, cancellation,
// failures, assumed-role keys, the server-side waits (WaitTimeSeconds) and
// the SDK's own error classes. If the SDK
// cannot parse an answer, the emulator is wrong.
//
// Under ctest the fixture "emulator" has started PostgreSQL and the emulator
// (with 25000 demo rows) in VT_STATE_DIR and stops them afterwards. Run by
// hand without VT_STATE_DIR, it starts them through scripts/emulator.sh in a
// fresh state folder and stops them at the end.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  RedshiftDataClient, ExecuteStatementCommand, DescribeStatementCommand, GetStatementResultCommand,
  CancelStatementCommand, ListDatabasesCommand, ListSchemasCommand, ListTablesCommand, DescribeTableCommand,
  ResourceNotFoundException, ValidationException, RedshiftDataServiceException,
} from '@aws-sdk/client-redshift-data';
import { SecretsManagerClient, ListSecretsCommand, GetSecretValueCommand } from '@aws-sdk/client-secrets-manager';
import { RedshiftClient, DescribeClustersCommand } from '@aws-sdk/client-redshift';
import { RedshiftServerlessClient, ListWorkgroupsCommand } from '@aws-sdk/client-redshift-serverless';
import { STSClient, AssumeRoleCommand } from '@aws-sdk/client-sts';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const script = path.join(root, 'scripts/emulator.sh');
const shared = Boolean(process.env.VT_STATE_DIR);
const state = shared ? process.env.VT_STATE_DIR : mkdtempSync('/var/tmp/vantrel-emu-test-');
const scriptEnv = { ...process.env, VT_STATE_DIR: state, VT_DEMO_ROWS: '25000' };
delete scriptEnv.VT_EMULATOR_PORT;

function emulator(cmd) {
  return execFileSync('bash', [script, cmd], { env: scriptEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
}

function parseEnv(text) {
  const env = {};
  for (const line of text.split('\n')) {
    const m = /^export (\w+)=(.*)$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  return env;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const env = parseEnv(emulator(shared ? 'env' : 'start'));
  const endpoint = env.VT_EMULATOR_ENDPOINT;
  const credentials = { accessKeyId: env.AWS_ACCESS_KEY_ID, secretAccessKey: env.AWS_SECRET_ACCESS_KEY };
  const base = { endpoint, region: env.AWS_REGION, credentials, maxAttempts: 1 };
  const data = new RedshiftDataClient(base);
  const cluster = { ClusterIdentifier: 'vantrel-demo', Database: 'dev', DbUser: 'awsuser' };
  const checks = [];
  const check = async (name, fn) => {
    await fn();
    checks.push(name);
    console.log(`ok - ${name}`);
  };

  const waitFor = async (id, done = ['FINISHED', 'FAILED', 'ABORTED'], client = data) => {
    for (let i = 0; i < 600; i++) {
      const d = await client.send(new DescribeStatementCommand({ Id: id }));
      if (done.includes(d.Status)) return d;
      await sleep(50);
    }
    throw new Error(`statement ${id} did not reach ${done}`);
  };
  const run = async (sql, target = cluster, client = data) => {
    const { Id } = await client.send(new ExecuteStatementCommand({ Sql: sql, ...target }));
    assert.match(Id, /^[0-9a-f-]{36}$/);
    return { Id, desc: await waitFor(Id, undefined, client) };
  };

  await check('every type renders as the Data API delivers it', async () => {
    const { Id, desc } = await run('SELECT * FROM all_types ORDER BY c_int4 NULLS LAST');
    assert.equal(desc.Status, 'FINISHED');
    assert.equal(desc.HasResultSet, true);
    assert.equal(desc.ResultRows, 3);
    assert.ok(desc.CreatedAt instanceof Date);
    const r = await data.send(new GetStatementResultCommand({ Id }));
    assert.equal(r.TotalNumRows, 3);
    assert.deepEqual(r.ColumnMetadata.map((c) => c.typeName), [
      'int2', 'int4', 'int8', 'float4', 'float8', 'numeric', 'bool', 'bpchar', 'varchar', 'varchar',
      'date', 'time', 'timetz', 'timestamp', 'timestamptz', 'super']);
    const c0 = r.ColumnMetadata[0];
    assert.equal(c0.name, 'c_int2');
    assert.equal(c0.nullable, 1);
    assert.equal(c0.tableName, 'all_types');
    assert.equal(c0.schemaName, 'public');
    assert.equal(r.ColumnMetadata[5].precision, 12);
    assert.equal(r.ColumnMetadata[5].scale, 3);
    const [min, first, nulls] = r.Records;
    assert.deepEqual(first, [
      { longValue: 1 }, { longValue: 2 }, { longValue: 3 }, { doubleValue: 1.5 }, { doubleValue: 2.25 },
      { stringValue: '12.345' }, { booleanValue: true }, { stringValue: 'ab   ' }, { stringValue: 'hello' },
      { stringValue: 'text value' }, { stringValue: '2024-01-02' }, { stringValue: '03:04:05' },
      { stringValue: '03:04:05+00' }, { stringValue: '2024-01-02 03:04:05.123456' },
      { stringValue: '2024-01-02 03:04:05+00' }, { stringValue: '{"a": [1, 2], "b": "x"}' }]);
    assert.equal(min[2].longValue, -(2 ** 63));  // exact: a power of two
    assert.deepEqual(min[8], { stringValue: 'quote " and \\' });
    assert.deepEqual(min[14], { stringValue: '1999-12-31 23:59:59.5+00' });
    assert.ok(nulls.every((f) => f.isNull === true));
  });

  await check('a multi-page result pages with NextToken', async () => {
    const { Id } = await run('SELECT id, label, value, ts FROM big_table ORDER BY id');
    let token, pages = 0, rows = 0, last = 0;
    do {
      const r = await data.send(new GetStatementResultCommand({ Id, NextToken: token }));
      assert.equal(r.TotalNumRows, 25000);
      for (const rec of r.Records) {
        assert.equal(rec[0].longValue, last + 1);
        last = rec[0].longValue;
      }
      rows += r.Records.length;
      pages++;
      token = r.NextToken;
    } while (token && pages < 1000);
    assert.equal(rows, 25000);
    assert.ok(pages > 10, `only ${pages} pages`);
    await assert.rejects(data.send(new GetStatementResultCommand({ Id, NextToken: 'forged' })), ValidationException);
  });

  await check('cancel really cancels a running statement', async () => {
    const { Id } = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT pg_sleep(60)', ...cluster }));
    await waitFor(Id, ['STARTED']);
    const c = await data.send(new CancelStatementCommand({ Id }));
    assert.equal(c.Status, true);
    const d = await waitFor(Id);
    assert.equal(d.Status, 'ABORTED');
    // The PostgreSQL backend is no longer running the query.
    const { Id: probe } = await run(`SELECT count(*) FROM pg_stat_activity WHERE pid = ${d.RedshiftPid} AND state = 'active'`);
    const r = await data.send(new GetStatementResultCommand({ Id: probe }));
    assert.equal(r.Records[0][0].longValue, 0);
    await assert.rejects(data.send(new CancelStatementCommand({ Id })), /already in ABORTED state/);
    const { Id: done } = await run('SELECT 1');
    await assert.rejects(data.send(new CancelStatementCommand({ Id: done })),
      (e) => e instanceof ValidationException && e.message.includes('Could not cancel a query that is already in FINISHED state'));
  });

  await check('ClientToken: the same request names the same statement, another is refused', async () => {
    const ClientToken = randomUUID();
    const first = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1 AS token_once', ClientToken, ...cluster }));
    const again = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1 AS token_once', ClientToken, ...cluster }));
    assert.equal(again.Id, first.Id);
    await assert.rejects(data.send(new ExecuteStatementCommand({ Sql: 'SELECT 2 AS token_once', ClientToken, ...cluster })),
      (e) => e instanceof ValidationException && /ClientToken/.test(e.message));
    await assert.rejects(data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1 AS token_once', ClientToken, ...cluster, Database: 'analytics' })),
      ValidationException);
    const other = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1 AS token_once', ClientToken: randomUUID(), ...cluster }));
    assert.notEqual(other.Id, first.Id);
  });

  await check('a failed statement reports the database error', async () => {
    const { Id, desc } = await run('SELECT * FROM no_such_table');
    assert.equal(desc.Status, 'FAILED');
    assert.match(desc.Error, /relation "no_such_table" does not exist/);
    await assert.rejects(data.send(new GetStatementResultCommand({ Id })), ValidationException);
    const { desc: badDb } = await run('SELECT 1', { ...cluster, Database: 'nope' });
    assert.equal(badDb.Status, 'FAILED');
    assert.match(badDb.Error, /database "nope" does not exist/);
  });

  await check('statements without a result set finish with counts', async () => {
    const { Id, desc } = await run('CREATE TEMP TABLE t AS SELECT 1 AS x');
    assert.equal(desc.Status, 'FINISHED');
    assert.equal(desc.HasResultSet, false);
    await assert.rejects(data.send(new GetStatementResultCommand({ Id })), ValidationException);
  });

  await check('target fields are validated as the service does', async () => {
    const cases = [
      { Sql: 'SELECT 1', Database: 'dev', DbUser: 'u' },
      { Sql: 'SELECT 1', ClusterIdentifier: 'vantrel-demo', WorkgroupName: 'vantrel-serverless', Database: 'dev', DbUser: 'u' },
      { Sql: 'SELECT 1', ClusterIdentifier: 'vantrel-demo', Database: 'dev' },
      { Sql: 'SELECT 1', ClusterIdentifier: 'no-such-cluster', Database: 'dev', DbUser: 'u' },
      { Sql: 'SELECT 1', ClusterIdentifier: 'vantrel-demo', DbUser: 'u' },
      { Sql: '', ...cluster },
    ];
    for (const input of cases) {
      await assert.rejects(data.send(new ExecuteStatementCommand(input)), ValidationException, JSON.stringify(input));
    }
  });

  await check('metadata listings', async () => {
    const dbs = await data.send(new ListDatabasesCommand(cluster));
    assert.deepEqual(dbs.Databases, ['dev', 'analytics']);
    const page1 = await data.send(new ListDatabasesCommand({ ...cluster, MaxResults: 1 }));
    assert.deepEqual(page1.Databases, ['dev']);
    const page2 = await data.send(new ListDatabasesCommand({ ...cluster, MaxResults: 1, NextToken: page1.NextToken }));
    assert.deepEqual(page2.Databases, ['analytics']);
    assert.equal(page2.NextToken, undefined);
    const schemas = await data.send(new ListSchemasCommand(cluster));
    assert.ok(schemas.Schemas.includes('public') && schemas.Schemas.includes('information_schema'));
    const tables = await data.send(new ListTablesCommand({ ...cluster, SchemaPattern: 'public' }));
    const names = tables.Tables.map((t) => t.name);
    for (const t of ['all_types', 'big_table', 'metrics']) assert.ok(names.includes(t), t);
    assert.equal(tables.Tables.find((t) => t.name === 'metrics').schema, 'public');
    const cols = await data.send(new DescribeTableCommand({ ...cluster, Schema: 'public', Table: 'metrics' }));
    assert.deepEqual(cols.ColumnList.map((c) => [c.name, c.typeName, c.nullable]),
      [['time', 'timestamptz', 0], ['host', 'varchar', 0], ['metric', 'varchar', 0], ['value', 'float8', 1]]);
    assert.equal(cols.ColumnList[1].length, 64);
    assert.equal(cols.TableName, 'metrics');
  });

  let secretArn;
  await check('Secrets Manager: ListSecrets with tag-key, GetSecretValue', async () => {
    const sm = new SecretsManagerClient(base);
    const list = await sm.send(new ListSecretsCommand({ Filters: [{ Key: 'tag-key', Values: ['RedshiftQueryOwner'] }] }));
    assert.equal(list.SecretList.length, 1);
    secretArn = list.SecretList[0].ARN;
    assert.match(secretArn, /^arn:aws:secretsmanager:us-east-1:\d{12}:secret:vantrel-demo-redshift-\w{6}$/);
    const none = await sm.send(new ListSecretsCommand({ Filters: [{ Key: 'tag-key', Values: ['Other'] }] }));
    assert.equal(none.SecretList.length, 0);
    const v = await sm.send(new GetSecretValueCommand({ SecretId: secretArn }));
    const parsed = JSON.parse(v.SecretString);
    assert.equal(parsed.username, 'awsuser');
    assert.equal(parsed.dbClusterIdentifier, 'vantrel-demo');
    await assert.rejects(sm.send(new GetSecretValueCommand({ SecretId: 'missing' })), { name: 'ResourceNotFoundException' });
  });

  await check('serverless workgroup with a managed secret runs statements', async () => {
    const { desc } = await run('SELECT current_database()', { WorkgroupName: 'vantrel-serverless', Database: 'dev', SecretArn: secretArn });
    assert.equal(desc.Status, 'FINISHED');
    assert.equal(desc.WorkgroupName, 'vantrel-serverless');
    assert.equal(desc.SecretArn, secretArn);
  });

  await check('Redshift DescribeClusters and Serverless ListWorkgroups', async () => {
    const rs = new RedshiftClient(base);
    const clusters = await rs.send(new DescribeClustersCommand({}));
    assert.equal(clusters.Clusters.length, 1);
    const c = clusters.Clusters[0];
    assert.equal(c.ClusterIdentifier, 'vantrel-demo');
    assert.equal(c.DBName, 'dev');
    assert.equal(c.Endpoint.Address, '127.0.0.1');
    assert.equal(c.Endpoint.Port, 5439);
    await assert.rejects(rs.send(new DescribeClustersCommand({ ClusterIdentifier: 'nope' })), { name: 'ClusterNotFoundFault' });
    const sl = new RedshiftServerlessClient(base);
    const wg = await sl.send(new ListWorkgroupsCommand({}));
    assert.equal(wg.workgroups.length, 1);
    assert.equal(wg.workgroups[0].workgroupName, 'vantrel-serverless');
    assert.equal(wg.workgroups[0].endpoint.port, 5439);
  });

  await check('STS AssumeRole issues temporary keys the emulator accepts', async () => {
    const sts = new STSClient(base);
    const out = await sts.send(new AssumeRoleCommand({
      RoleArn: 'arn:aws:iam::123456789012:role/vantrel-demo', RoleSessionName: 'conformance', ExternalId: 'ext-1',
      DurationSeconds: 900,
    }));
    const cr = out.Credentials;
    assert.match(cr.AccessKeyId, /^ASIA/);
    assert.ok(cr.SessionToken.length > 20);
    assert.ok(cr.Expiration instanceof Date && cr.Expiration > new Date());
    assert.match(out.AssumedRoleUser.Arn, /assumed-role\/vantrel-demo\/conformance$/);
    const temp = new RedshiftDataClient({ ...base, credentials: {
      accessKeyId: cr.AccessKeyId, secretAccessKey: cr.SecretAccessKey, sessionToken: cr.SessionToken } });
    const { desc } = await run('SELECT 1', cluster, temp);
    assert.equal(desc.Status, 'FINISHED');
    const noToken = new RedshiftDataClient({ ...base, credentials: {
      accessKeyId: cr.AccessKeyId, secretAccessKey: cr.SecretAccessKey } });
    await assert.rejects(noToken.send(new ListDatabasesCommand(cluster)), { name: 'UnrecognizedClientException' });
    await assert.rejects(sts.send(new AssumeRoleCommand({ RoleArn: 'not-an-arn', RoleSessionName: 'x1' })), { name: 'ValidationError' });
  });

  await check("the SDK's own error classes for auth, throttling and missing statements", async () => {
    const wrongSecret = new RedshiftDataClient({ ...base, credentials: { ...credentials, secretAccessKey: 'wrong' } });
    await assert.rejects(wrongSecret.send(new ListDatabasesCommand(cluster)),
      (e) => e.name === 'InvalidSignatureException' && e instanceof RedshiftDataServiceException && e.$metadata.httpStatusCode === 400);
    const unknown = new RedshiftDataClient({ ...base, credentials: { accessKeyId: 'AKIAUNKNOWN', secretAccessKey: 'x' } });
    await assert.rejects(unknown.send(new ListDatabasesCommand(cluster)), { name: 'UnrecognizedClientException' });
    const wrongQuery = new RedshiftClient({ ...base, credentials: { ...credentials, secretAccessKey: 'wrong' } });
    await assert.rejects(wrongQuery.send(new DescribeClustersCommand({})), { name: 'SignatureDoesNotMatch' });
    await assert.rejects(data.send(new DescribeStatementCommand({ Id: '00000000-0000-4000-8000-000000000000' })),
      (e) => e instanceof ResourceNotFoundException && e.message === 'Query does not exist.');
    await assert.rejects(data.send(new DescribeStatementCommand({ Id: 'not-a-uuid' })), ValidationException);

    await setFaults(endpoint, [{ kind: 'throttle', operation: 'ExecuteStatement', count: 1 }]);
    await assert.rejects(data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1', ...cluster })),
      (e) => e.name === 'ThrottlingException' && e instanceof RedshiftDataServiceException);
    // The SDK's standard retry rides over one throttle.
    await setFaults(endpoint, [{ kind: 'throttle', operation: 'ExecuteStatement', count: 1 }]);
    const retrying = new RedshiftDataClient({ ...base, maxAttempts: 3 });
    assert.ok((await retrying.send(new ExecuteStatementCommand({ Sql: 'SELECT 1', ...cluster }))).Id);
    await setFaults(endpoint, [{ kind: 'throttle', operation: 'DescribeClusters', count: 1 }]);
    await assert.rejects(new RedshiftClient(base).send(new DescribeClustersCommand({})), { name: 'Throttling' });
  });

  await check('injected faults reach the client as failures, never as data', async () => {
    const cases = [
      ['server_error', (e) => e.name === 'InternalServerException' && e.$metadata.httpStatusCode === 500],
      ['malformed', (e) => e instanceof Error],
      ['truncate', (e) => e instanceof Error],
      ['drop', (e) => e instanceof Error],
    ];
    for (const [kind, expect] of cases) {
      await setFaults(endpoint, [{ kind, operation: 'ListDatabases', count: 1 }]);
      await assert.rejects(data.send(new ListDatabasesCommand(cluster)), expect, kind);
    }
    await setFaults(endpoint, [{ kind: 'fail_statement', match: 'doomed', message: 'ERROR: injected failure' }]);
    const { desc } = await run("SELECT 'doomed'");
    assert.equal(desc.Status, 'FAILED');
    assert.equal(desc.Error, 'ERROR: injected failure');
    await setFaults(endpoint, []);
    assert.deepEqual((await data.send(new ListDatabasesCommand(cluster))).Databases, ['dev', 'analytics']);
  });

  // Server-side waits (WaitTimeSeconds, 1 to 30) on ExecuteStatement,
  // DescribeStatement and GetStatementResult.
  const calls = async () => (await fetch(`${endpoint}/__admin/calls`)).json();
  const timed = async (fn) => {
    const t0 = Date.now();
    const out = await fn();
    return { out, ms: Date.now() - t0 };
  };
  await check('a wait answers as soon as the statement ends, with its status and result set', async () => {
    // Held until the statement ends, well before the 20 s asked for.
    const { out, ms } = await timed(() => data.send(new ExecuteStatementCommand({
      Sql: 'SELECT 7 AS v FROM (SELECT pg_sleep(0.3)) AS p', ...cluster, WaitTimeSeconds: 20 })));
    assert.equal(out.Status, 'FINISHED');
    assert.equal(out.HasResultSet, true);
    assert.ok(ms >= 250 && ms < 10000, `answered after ${ms} ms`);
    const page = await data.send(new GetStatementResultCommand({ Id: out.Id, WaitTimeSeconds: 5 }));
    assert.deepEqual(page.Records, [[{ longValue: 7 }]]);
    const ddl = await data.send(new ExecuteStatementCommand({
      Sql: 'CREATE TEMP TABLE vt_wait_ddl (x int)', ...cluster, WaitTimeSeconds: 5 }));
    assert.equal(ddl.Status, 'FINISHED');
    assert.equal(ddl.HasResultSet, false);
    const bad = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT * FROM no_such', ...cluster, WaitTimeSeconds: 5 }));
    assert.equal(bad.Status, 'FAILED');
    // The error text is DescribeStatement's, which answers an ended
    // statement at once.
    const { out: desc, ms: descMs } = await timed(() => data.send(new DescribeStatementCommand({ Id: bad.Id, WaitTimeSeconds: 30 })));
    assert.match(desc.Error, /relation "no_such" does not exist/);
    assert.ok(descMs < 10000, `answered after ${descMs} ms`);
  });

  await check('a wait that runs out answers the current status', async () => {
    const { out, ms } = await timed(() => data.send(new ExecuteStatementCommand({
      Sql: 'SELECT pg_sleep(2.5)', ...cluster, WaitTimeSeconds: 1 })));
    assert.ok(['SUBMITTED', 'PICKED', 'STARTED'].includes(out.Status), out.Status);
    assert.equal(out.HasResultSet, undefined);
    assert.ok(ms >= 900, `answered after ${ms} ms`);
    const still = await data.send(new DescribeStatementCommand({ Id: out.Id, WaitTimeSeconds: 1 }));
    assert.ok(['PICKED', 'STARTED'].includes(still.Status), still.Status);
    const done = await data.send(new DescribeStatementCommand({ Id: out.Id, WaitTimeSeconds: 10 }));
    assert.equal(done.Status, 'FINISHED');
  });

  await check('a cancel ends a wait on the statement at once', async () => {
    const { Id } = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT pg_sleep(20)', ...cluster }));
    const waiting = timed(() => data.send(new DescribeStatementCommand({ Id, WaitTimeSeconds: 25 })));
    await sleep(300);
    await data.send(new CancelStatementCommand({ Id }));
    const { out, ms } = await waiting;
    assert.equal(out.Status, 'ABORTED');
    assert.ok(ms < 10000, `answered after ${ms} ms`);
  });

  await check('WaitTimeSeconds out of 1..30 is refused', async () => {
    const { Id } = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1', ...cluster }));
    for (const w of [0, 31, -1, 1.5]) {
      await assert.rejects(data.send(new DescribeStatementCommand({ Id, WaitTimeSeconds: w })),
        (e) => e instanceof ValidationException, String(w));
      await assert.rejects(data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1', ...cluster, WaitTimeSeconds: w })),
        (e) => e instanceof ValidationException, String(w));
    }
  });

  await check('too many waiters on one statement: ActiveWaitingRequestsExceededException', async () => {
    const { Id } = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT pg_sleep(1.5)', ...cluster }));
    const before = (await calls()).ActiveWaitingRequestsExceeded || 0;
    const answers = await Promise.allSettled([1, 2, 3].map(async (i) => {
      await sleep(i * 100);  // the third arrives while the first two wait
      return data.send(new DescribeStatementCommand({ Id, WaitTimeSeconds: 10 }));
    }));
    assert.deepEqual(answers.map((a) => a.status), ['fulfilled', 'fulfilled', 'rejected']);
    assert.equal(answers[2].reason.name, 'ActiveWaitingRequestsExceededException');
    assert.equal(answers[2].reason.$metadata.httpStatusCode, 400);
    for (const a of answers.slice(0, 2)) assert.equal(a.value.Status, 'FINISHED');
    assert.equal((await calls()).ActiveWaitingRequestsExceeded, before + 1);
    // A wait that does not wait (the statement has ended) is no waiter.
    await Promise.all([1, 2, 3].map(() => data.send(new DescribeStatementCommand({ Id, WaitTimeSeconds: 10 }))));
  });

  await check('a repeated ClientToken with a wait names the same statement', async () => {
    const req = { Sql: 'SELECT 3 AS v', ...cluster, ClientToken: randomUUID() };
    const first = await data.send(new ExecuteStatementCommand({ ...req, WaitTimeSeconds: 5 }));
    const again = await data.send(new ExecuteStatementCommand(req));
    assert.equal(again.Id, first.Id);
    assert.equal(again.Status, 'FINISHED');
  });

  await check('the refuse_wait switch refuses the member as an endpoint without it does', async () => {
    const before = (await calls()).WaitTimeSecondsRefused || 0;
    await setFaults(endpoint, [{ kind: 'refuse_wait' }]);
    try {
      await assert.rejects(data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1', ...cluster, WaitTimeSeconds: 5 })),
        (e) => e instanceof ValidationException && /WaitTimeSeconds/.test(e.message));
      const { Id } = await data.send(new ExecuteStatementCommand({ Sql: 'SELECT 1', ...cluster }));
      await assert.rejects(data.send(new DescribeStatementCommand({ Id, WaitTimeSeconds: 5 })),
        (e) => e instanceof ValidationException);
      assert.ok((await waitFor(Id)).Status === 'FINISHED');
      await setFaults(endpoint, [{ kind: 'refuse_wait', code: 'SerializationException', message: 'Unknown member WaitTimeSeconds' }]);
      await assert.rejects(data.send(new DescribeStatementCommand({ Id, WaitTimeSeconds: 5 })),
        (e) => e.name === 'SerializationException' && e.$metadata.httpStatusCode === 400);
    } finally {
      await setFaults(endpoint, []);
    }
    assert.equal((await calls()).WaitTimeSecondsRefused, before + 3);
  });

  console.log(`conformance: ${checks.length} checks passed`);
}

async function setFaults(endpoint, rules) {
  const res = await fetch(`${endpoint}/__admin/faults`, { method: 'PUT', body: JSON.stringify(rules) });
  assert.equal(res.status, 200, await res.text());
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error('conformance FAILED:', e);
} finally {
  if (!shared) {
    try { emulator('stop'); } catch (e) { console.error('stop failed:', e.message); failed = true; }
    rmSync(state, { recursive: true, force: true });
  }
}
process.exit(failed ? 1 : 0);

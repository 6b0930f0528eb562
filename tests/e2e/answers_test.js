// Every query of a request is answered under its own refId, by the plugin
// started as the host starts it and spoken to with @grpc/grpc-js: when the
// data source's settings cannot be read, and when its statements fail on
// the way to the Data API (with the outgoing traffic captured, too). Needs
// no emulator: nothing here reaches a working service.
// Usage: node --test answers_test.js   (PLUGIN and PLUGIN_PROTO_DIR in the
// environment)
'use strict';
const assert = require('node:assert/strict');
const net = require('node:net');
const {after, before, describe, test} = require('node:test');
const {Plugin, pluginContext} = require('./e2e_peer');

const plugin = new Plugin(process.env.PLUGIN, process.env.PLUGIN_PROTO_DIR);
let closedPort;

before(async () => {
  // A port nobody listens on: taken, then given back.
  closedPort = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
  await plugin.start({AWS_ENDPOINT_URL: `http://127.0.0.1:${closedPort}`});
});

after(() => plugin.stop());

let nextId = 100;
function dataSource(jsonData) {
  const id = nextId++;
  return {id, uid: `answers-${id}`, name: 'answers', lastUpdatedMS: 1000,
    jsonData: Buffer.isBuffer(jsonData) ? jsonData : Buffer.from(jsonData),
    decryptedSecureJsonData: {accessKey: 'AKIAEXAMPLE', secretKey: 'secret'}};
}

const queries = (refIds) => refIds.map((refId) => ({refId, json: {rawSql: `SELECT 1 AS ${refId}`, format: 'table'}}));

function assertEveryQueryFailed(resp, refIds, match) {
  const answered = Object.keys(resp.responses).filter((k) => !k.startsWith('__har__')).sort();
  assert.deepEqual(answered, [...refIds].sort());
  for (const refId of refIds) {
    const r = resp.responses[refId];
    assert.match(r.error, match, refId);
    assert.equal(r.errorSource, 'downstream', refId);
    assert.ok(r.status >= 400, `${refId}: status ${r.status}`);
  }
}

describe('settings that cannot be read', () => {
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const cases = [
    ['not JSON', 'not json', /invalid JSON/],
    ['truncated', '{"authType":"keys","region":"us-', /invalid JSON/],
    ['nested 100k deep', deep, /too deep/],
    ['invalid UTF-8', Buffer.from([0x7b, 0x22, 0x72, 0x22, 0x3a, 0x22, 0xc3, 0x28, 0x22, 0x7d]), /UTF-8/],
  ];
  for (const [name, jsonData, reason] of cases) {
    test(`${name}: every query gets the error, the health check says it`, async () => {
      const ctx = pluginContext(dataSource(jsonData));
      const refIds = ['A', 'B', 'C'];
      const resp = await plugin.query(ctx, queries(refIds));
      assertEveryQueryFailed(resp, refIds, /^could not unmarshal DatasourceSettings json: /);
      assert.match(resp.responses.A.error, reason);
      const h = await plugin.health(ctx);
      assert.equal(h.status, 'ERROR');
      assert.match(h.message, /^could not unmarshal DatasourceSettings json: /);
      assert.ok(plugin.alive());
    });
  }
});

describe('statements that cannot reach the Data API', () => {
  test('every query gets its error; a capture is added beside them', async () => {
    const ctx = pluginContext(dataSource(JSON.stringify({authType: 'keys', region: 'us-east-1',
      clusterIdentifier: 'c1', database: 'dev', dbUser: 'awsuser', endpoint: `http://127.0.0.1:${closedPort}`})));
    const refIds = ['A', 'B'];
    const plain = await plugin.query(ctx, queries(refIds));
    assertEveryQueryFailed(plain, refIds, /./);

    const captured = await plugin.query(ctx, queries(refIds), {headers: {'X-Vantrel-HAR-Capture': 'true'}});
    assertEveryQueryFailed(captured, refIds, /./);
    const har = captured.responses[`__har__${ctx.dataSourceInstanceSettings.uid}`];
    assert.ok(har, 'a capture entry');
  });
});

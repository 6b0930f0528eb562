// Starts the plugin as the host does and talks to it with @grpc/grpc-js, an
// independent gRPC implementation.
// Usage: node plugin_interop_test.js <plugin executable> <proto dir>
'use strict';
const assert = require('node:assert/strict');
const {spawnSync} = require('node:child_process');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const {loadProtocol, call: callWithin, pluginContext, startPlugin: start} = require('./plugin_peer');

const [pluginPath, protoDir] = process.argv.slice(2);
const {loadOpts, pluginv2, housekeeping} = loadProtocol(protoDir);
const call = (client, method, req) => callWithin(client, method, req, 10000);
const startPlugin = (extraEnv) => start(pluginPath, extraEnv);

const HEALTH_PROTO = `
syntax = "proto3";
package grpc.health.v1;
message HealthCheckRequest { string service = 1; }
message HealthCheckResponse {
  enum ServingStatus { UNKNOWN = 0; SERVING = 1; NOT_SERVING = 2; SERVICE_UNKNOWN = 3; }
  ServingStatus status = 1;
}
service Health { rpc Check(HealthCheckRequest) returns (HealthCheckResponse); }`;

async function testRefusalWithoutCookie() {
  const env = {...process.env};
  delete env.vantrel_plugin_type;
  const r = spawnSync(pluginPath, [], {env, timeout: 30000});
  assert.equal(r.status, 1);
  assert.equal(r.stdout.length, 0);
  assert.match(r.stderr.toString(),
      /This binary is a plugin\. These are not meant to be executed directly\.\nPlease execute the program that consumes these plugins, which will\nload any plugins automatically\n/);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// SIGINT is logged and ignored, also when threads started before serving
// (here the profiler's) could receive it.
async function testInterruptIgnored() {
  const port = String(20000 + Math.floor(Math.random() * 20000));
  const {child, line} = await startPlugin({VT_PLUGIN_PROFILING_ENABLED: 'true', VT_PLUGIN_PROFILING_PORT: port});
  try {
    for (let i = 0; i < 20; i++) {
      child.kill('SIGINT');
      await sleep(5);
    }
    const diagnostics = new pluginv2.Diagnostics('unix://' + line.split('|')[3], grpc.credentials.createInsecure());
    assert.equal((await call(diagnostics, 'CheckHealth', {pluginContext: pluginContext()})).status, 'OK');
    assert.equal(child.exitCode, null);
    diagnostics.close();
  } finally {
    child.kill('SIGKILL');
  }
}

// A client certificate that does not parse: serving goes on with TLS, and a
// client without a trusted certificate is not served.
async function testUnparsableClientCert() {
  const {child, line} = await startPlugin({PLUGIN_CLIENT_CERT: 'not a certificate'});
  try {
    const fields = line.split('|');
    assert.notEqual(fields[5], '', 'a server certificate is announced');
    const diagnostics = new pluginv2.Diagnostics('unix://' + fields[3], grpc.credentials.createInsecure());
    await assert.rejects(call(diagnostics, 'CheckHealth', {pluginContext: pluginContext()}));
    assert.equal(child.exitCode, null);
    diagnostics.close();
  } finally {
    child.kill('SIGKILL');
  }
}

async function main() {
  await testRefusalWithoutCookie();
  await testInterruptIgnored();
  await testUnparsableClientCert();

  const {child, line} = await startPlugin();
  try {
    const fields = line.split('|');
    assert.equal(fields.length, 6, line);
    assert.deepEqual(fields.slice(0, 3), ['1', '2', 'unix']);
    assert.equal(fields[4], 'grpc');
    assert.equal(fields[5], '');
    const target = 'unix://' + fields[3];
    const creds = grpc.credentials.createInsecure();
    const opts = {'grpc.max_send_message_length': 64 << 20};

    const health = grpc.loadPackageDefinition(protoLoader.fromJSON(
        require('protobufjs').parse(HEALTH_PROTO).root.toJSON(), loadOpts)).grpc.health.v1;
    const healthClient = new health.Health(target, creds);
    for (const service of ['', 'plugin']) {
      assert.equal((await call(healthClient, 'Check', {service})).status, 'SERVING');
    }

    const diagnostics = new pluginv2.Diagnostics(target, creds, opts);
    const checked = await call(diagnostics, 'CheckHealth', {pluginContext: pluginContext()});
    assert.equal(checked.status, 'OK');
    assert.equal(checked.message, 'Data source is working');

    const metrics = await call(diagnostics, 'CollectMetrics', {pluginContext: pluginContext()});
    const text = metrics.metrics.prometheus.toString();
    assert.match(text, /^# TYPE plugins_datasource_instances_total counter$/m);
    assert.match(text, /^plugins_active_instances 1$/m);

    // A health check for a request without data source settings: an ERROR
    // result, not a call error.
    const noSettings = await call(diagnostics, 'CheckHealth', {pluginContext: {pluginId: 'x'}});
    assert.equal(noSettings.status, 'ERROR');
    assert.equal(noSettings.message, 'data source instance settings cannot be nil');

    // A resource call answered in two messages on the stream.
    const resource = new pluginv2.Resource(target, creds, opts);
    const parts = await new Promise((resolve, reject) => {
      const got = [];
      const s = resource.CallResource({
        pluginContext: pluginContext(), path: 'echo', method: 'POST', url: '/echo?x=1',
        body: Buffer.from('hello'),
      });
      s.on('data', (m) => got.push(m));
      s.on('error', reject);
      s.on('end', () => resolve(got));
    });
    assert.equal(parts.length, 2);
    assert.equal(parts[0].code, 200);
    assert.deepEqual(parts[0].headers['Content-Type'].values, ['application/json']);
    assert.deepEqual(JSON.parse(parts[0].body.toString()),
        {method: 'POST', path: 'echo', url: '/echo?x=1', bodyLength: 5});
    assert.equal(parts[1].body.toString(), 'hello');

    // A route of the HTTP resource adapter: status and headers with the
    // first flushed part, the rest as a body-only message.
    const httpParts = await new Promise((resolve, reject) => {
      const got = [];
      const s = resource.CallResource({
        pluginContext: pluginContext(), path: 'http/items/a%20b', method: 'GET',
        url: '/api/datasources/uid/ds7/resources/http/items/a%20b?more=c%26d',
      });
      s.on('data', (m) => got.push(m));
      s.on('error', reject);
      s.on('end', () => resolve(got));
    });
    assert.equal(httpParts.length, 2);
    assert.equal(httpParts[0].code, 200);
    assert.deepEqual(httpParts[0].headers['Content-Type'].values, ['application/json']);
    assert.equal(httpParts[1].code, 0);
    assert.deepEqual(JSON.parse(httpParts.map((p) => p.body.toString()).join('')), ['a b', 'c&d']);
    const httpMissing = await new Promise((resolve, reject) => {
      const got = [];
      const s = resource.CallResource({pluginContext: pluginContext(), path: 'http/nothing', method: 'GET'});
      s.on('data', (m) => got.push(m));
      s.on('error', reject);
      s.on('end', () => resolve(got));
    });
    assert.equal(httpMissing.length, 1);
    assert.equal(httpMissing[0].code, 404);
    assert.equal(httpMissing[0].body.toString(), '404 page not found\n');

    // A panic inside a handler: UNKNOWN "panic triggered: ...", serving goes on.
    const panicked = await new Promise((resolve) => {
      const s = resource.CallResource({pluginContext: pluginContext(), path: 'panic', method: 'GET'});
      s.on('data', () => {});
      s.on('error', resolve);
      s.on('end', () => resolve(null));
    });
    assert.equal(panicked.code, grpc.status.UNKNOWN);
    assert.equal(panicked.details, 'panic triggered: test panic');

    // QueryData: one Arrow frame per query.
    const data = new pluginv2.Data(target, creds, opts);
    const queried = await call(data, 'QueryData', {
      pluginContext: pluginContext(),
      queries: [{refId: 'A', timeRange: {fromEpochMS: 1000, toEpochMS: 2000}, json: Buffer.from('{}')}],
    });
    assert.equal(queried.responses.A.status, 200);
    assert.equal(queried.responses.A.frames.length, 1);
    assert.equal(queried.responses.A.frames[0].subarray(0, 6).toString(), 'ARROW1');

    // QueryData in JSON format: frame JSON with schema and values.
    const asJSON = await call(data, 'QueryData', {
      pluginContext: pluginContext(), format: 'JSON',
      queries: [{refId: 'B', timeRange: {fromEpochMS: 1000, toEpochMS: 2000}, json: Buffer.from('{}')}],
    });
    assert.equal(asJSON.responses.B.format, 'JSON');
    const jsonFrame = JSON.parse(asJSON.responses.B.frames[0].toString());
    assert.equal(jsonFrame.schema.refId, 'B');
    assert.deepEqual(jsonFrame.schema.fields.map((f) => f.name), ['time', 'value', 'datasource']);
    assert.deepEqual(jsonFrame.data.values, [[1000], [42.5], ['interop']]);

    // QueryChunkedData: two chunks of one frame; in JSON only the first
    // carries the schema.
    const chunks = (format) => new Promise((resolve, reject) => {
      const got = [];
      const s = data.QueryChunkedData({
        pluginContext: pluginContext(), format,
        queries: [{refId: 'C', timeRange: {fromEpochMS: 5000, toEpochMS: 6000}, json: Buffer.from('{}')}],
      });
      s.on('data', (m) => got.push(m));
      s.on('error', reject);
      s.on('end', () => resolve(got));
    });
    const jsonChunks = await chunks('JSON');
    assert.equal(jsonChunks.length, 2);
    for (const c of jsonChunks) {
      assert.equal(c.refId, 'C');
      assert.equal(c.frameId, 'frame-C');
      assert.equal(c.status, 200);
      assert.equal(c.format, 'JSON');
    }
    const first = JSON.parse(jsonChunks[0].frame.toString());
    const second = JSON.parse(jsonChunks[1].frame.toString());
    assert.deepEqual(first.data.values, [[5000], [0]]);
    assert.equal(second.schema, undefined);
    assert.deepEqual(second.data.values, [[5001], [1]]);
    const arrowChunks = await chunks('ARROW');
    assert.equal(arrowChunks.length, 2);
    assert.equal(arrowChunks[1].frame.subarray(0, 6).toString(), 'ARROW1');

    // Services this plugin does not register.
    const admissionDef = protoLoader.loadSync(path.join(protoDir, 'backend.proto'), loadOpts);
    const admission = new (grpc.loadPackageDefinition(admissionDef).pluginv2.AdmissionControl)(target, creds);
    await assert.rejects(call(admission, 'ValidateAdmission', {}), (e) => e.code === grpc.status.UNIMPLEMENTED);

    // A message over 16 MiB.
    await assert.rejects(
        call(data, 'QueryData', {pluginContext: pluginContext(),
          queries: [{refId: 'A', json: Buffer.alloc(17 << 20, 0x20)}]}),
        (e) => e.code === grpc.status.RESOURCE_EXHAUSTED);

    // Stdio: the plugin's log lines arrive on the stream.
    const stdio = new housekeeping.GRPCStdio(target, creds);
    const logLine = await new Promise((resolve, reject) => {
      const s = stdio.StreamStdio({});
      let seen = '';
      s.on('data', (m) => {
        if (m.channel !== 'STDERR') return;
        seen += m.data.toString();
        // Request log lines of the middleware chain come first.
        if (/"@message":"Datasource instance/.test(seen) &&
            /"@message":"Plugin Request Completed"/.test(seen)) {
          s.cancel();
          resolve(seen);
        }
      });
      s.on('error', (e) => (e.code === grpc.status.CANCELLED ? null : reject(e)));
      // Something to log: an instance rebuild after a settings change.
      const ctx = pluginContext();
      ctx.dataSourceInstanceSettings.lastUpdatedMS = 2000;
      call(diagnostics, 'CheckHealth', {pluginContext: ctx}).catch(reject);
    });
    assert.match(logLine, /"@message":"Datasource instance/);
    assert.match(logLine, /"@message":"Plugin Request Completed".*"endpoint":"checkHealth"/);

    // Shutdown through the controller ends the process.
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    const controller = new housekeeping.GRPCController(target, creds);
    await call(controller, 'Shutdown', {});
    assert.equal(await exited, 0);
    console.log('grpc interop: ok');
  } finally {
    child.kill('SIGKILL');
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});

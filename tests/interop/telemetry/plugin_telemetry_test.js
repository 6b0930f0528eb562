// The plugin's telemetry end to end, as the host sees it: the plugin is
// started with tracing switched on towards an OTLP receiver built on grpc-js,
// a QueryData call carries the host's traceparent, and CollectMetrics answers
// text that a Prometheus text-format parser reads.
// Usage: node --test plugin_telemetry_test.js (env PLUGIN, PLUGIN_PROTO_DIR,
// OTLP_PROTO_ROOT)
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const {spawn} = require('node:child_process');
const {test} = require('node:test');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const parsePrometheus = require('parse-prometheus-text-format');

const pluginPath = process.env.PLUGIN;
const protoDir = process.env.PLUGIN_PROTO_DIR;
const otlpRoot = process.env.OTLP_PROTO_ROOT;
const opts = {keepCase: true, longs: String, enums: String, defaults: true};

function rpc(client, method, req, md) {
  return new Promise((resolve, reject) => client[method](
      req, md || new grpc.Metadata(), {deadline: Date.now() + 10000},
      (err, resp) => (err ? reject(err) : resolve(resp))));
}

async function startReceiver(received) {
  const def = protoLoader.loadSync('opentelemetry/proto/collector/trace/v1/trace_service.proto',
      {...opts, keepCase: false, bytes: Buffer, includeDirs: [otlpRoot]});
  const svc = grpc.loadPackageDefinition(def).opentelemetry.proto.collector.trace.v1;
  const server = new grpc.Server();
  server.addService(svc.TraceService.service, {
    Export: (call, cb) => { received.push(call.request); cb(null, {}); },
  });
  const port = await new Promise((resolve, reject) => server.bindAsync(
      '127.0.0.1:0', grpc.ServerCredentials.createInsecure(),
      (err, p) => (err ? reject(err) : resolve(p))));
  return {server, port};
}

function startPlugin(env) {
  const child = spawn(pluginPath, [], {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d.toString();
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({child, line: out.slice(0, nl)});
    });
    child.on('exit', (code) => reject(new Error(`plugin exited early with ${code}`)));
  });
}

test('spans continue the host trace and metrics parse', async () => {
  const received = [];
  const {server, port} = await startReceiver(received);
  let stderr = '';
  const {child, line} = await startPlugin({
    vantrel_plugin_type: 'datasource', PLUGIN_PROTOCOL_VERSIONS: '2',
    VT_INSTANCE_OTLP_ADDRESS: `127.0.0.1:${port}`,
    VT_INSTANCE_OTLP_SAMPLER_TYPE: 'const', VT_INSTANCE_OTLP_SAMPLER_PARAM: '1',
  });
  try {
    child.stderr.on('data', (d) => { stderr += d.toString(); });
    const target = `unix:${line.split('|')[3]}`;
    const pluginv2 = grpc.loadPackageDefinition(
        protoLoader.loadSync(path.join(protoDir, 'backend.proto'), {...opts, includeDirs: [protoDir]})).pluginv2;
    const creds = grpc.credentials.createInsecure();
    const data = new pluginv2.Data(target, creds);
    const diagnostics = new pluginv2.Diagnostics(target, creds);
    const pluginContext = {
      orgId: 4, pluginId: 'vantrel-redshift-datasource',
      dataSourceInstanceSettings: {id: 9, uid: 'ds9', name: 'traced', lastUpdatedMS: 1000},
      user: {login: 'alice'},
    };
    const md = new grpc.Metadata();
    md.set('traceparent', '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01');
    md.set('tenantid', 'tenant-1');
    await rpc(data, 'QueryData', {pluginContext, queries: [{refId: 'A', json: Buffer.from('{}')}]}, md);

    const metrics = await rpc(diagnostics, 'CollectMetrics', {pluginContext});
    const families = parsePrometheus(metrics.metrics.prometheus.toString());
    const byName = Object.fromEntries(families.map((f) => [f.name, f]));
    const req = byName.vantrel_plugin_request_total.metrics.find((m) => m.labels.endpoint === 'queryData');
    assert.deepEqual(req.labels, {endpoint: 'queryData', status: 'ok', status_source: 'plugin'});
    const started = byName.grpc_server_started_total.metrics.find(
        (m) => m.labels.grpc_method === 'QueryData');
    assert.deepEqual(started.labels, {grpc_method: 'QueryData', grpc_service: 'pluginv2.Data', grpc_type: 'unary'});
    assert.ok(byName.grpc_server_handling_seconds);
    assert.ok(byName.process_resident_memory_bytes);

    // Shutting down flushes the batched spans.
    const housekeeping = grpc.loadPackageDefinition(
        protoLoader.loadSync(path.join(protoDir, 'plugin.proto'), {...opts, includeDirs: [protoDir]})).plugin;
    const exited = new Promise((resolve) => child.on('exit', resolve));
    await rpc(new housekeeping.GRPCController(target, creds), 'Shutdown', {}).catch(() => {});
    const code = await exited;
    assert.equal(code, 0, 'exit ' + code + ' ' + child.signalCode + ' ' + stderr);

    const spans = received.flatMap((r) => r.resourceSpans.flatMap(
        (rs) => rs.scopeSpans.flatMap((s) => s.spans)));
    const serverSpan = spans.find((s) => s.name === 'pluginv2.Data/QueryData');
    const sdkSpan = spans.find((s) => s.name === 'sdk.queryData');
    assert.ok(serverSpan, JSON.stringify(spans.map((s) => s.name)));
    assert.ok(sdkSpan);
    assert.equal(serverSpan.traceId.toString('hex'), '4bf92f3577b34da6a3ce929d0e0e4736');
    assert.equal(serverSpan.parentSpanId.toString('hex'), '00f067aa0ba902b7');
    assert.equal(serverSpan.kind, 'SPAN_KIND_SERVER');
    assert.equal(sdkSpan.parentSpanId.toString('hex'), serverSpan.spanId.toString('hex'));
    const attrs = Object.fromEntries(sdkSpan.attributes.map((a) => [a.key, a.value]));
    assert.equal(attrs.plugin_id.stringValue, 'vantrel-redshift-datasource');
    assert.equal(attrs.org_id.intValue, '4');
    assert.equal(attrs.datasource_uid.stringValue, 'ds9');
    assert.equal(attrs.user.stringValue, 'alice');
    assert.equal(attrs.tenant_id.stringValue, 'tenant-1');
    assert.equal(attrs.request_status.stringValue, 'ok');
    assert.equal(attrs.status_source.stringValue, 'plugin');
    const resource = Object.fromEntries(received[0].resourceSpans[0].resource.attributes.map(
        (a) => [a.key, a.value.stringValue]));
    assert.equal(resource['service.name'], 'vantrel-redshift-datasource');
    assert.equal(resource['service.version'], '2.5.8');
  } finally {
    child.kill('SIGKILL');
    server.forceShutdown();
  }
});

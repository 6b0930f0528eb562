// Independent peers for the plugin's telemetry: a Prometheus text-format
// parser reads our metrics, and an OTLP/gRPC receiver built on grpc-js and
// the public OTLP definitions receives our spans.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const parsePrometheus = require('parse-prometheus-text-format');

const driver = process.env.TELEMETRY_DRIVER;
const protoRoot = process.env.OTLP_PROTO_ROOT;

test('metrics text parses with a Prometheus text-format parser', () => {
  const text = execFileSync(driver, ['metrics'], { encoding: 'utf8' });
  const families = parsePrometheus(text);
  const byName = Object.fromEntries(families.map((f) => [f.name, f]));
  const req = byName.vantrel_plugin_request_total;
  assert.equal(req.type, 'COUNTER');
  assert.equal(req.help, 'The total amount of plugin requests');
  const ok = req.metrics.find((m) => m.labels.endpoint === 'queryData');
  assert.deepEqual(ok.labels, { endpoint: 'queryData', status: 'ok', status_source: 'plugin' });
  assert.equal(ok.value, '3');
  const odd = req.metrics.find((m) => m.labels.endpoint === 'callResource');
  assert.equal(odd.labels.status_source, 'weird "value"\\\nline');
  const hist = byName.grpc_server_handling_seconds;
  assert.equal(hist.type, 'HISTOGRAM');
  assert.equal(hist.metrics[0].buckets['0.005'], '1');
  assert.equal(hist.metrics[0].buckets['+Inf'], '2');
  for (const name of ['process_cpu_seconds_total', 'process_resident_memory_bytes',
    'process_open_fds', 'process_max_fds', 'process_start_time_seconds']) {
    assert.ok(byName[name], name);
  }
});

test('spans reach an OTLP receiver and continue the host trace', async () => {
  const def = protoLoader.loadSync(
    'opentelemetry/proto/collector/trace/v1/trace_service.proto',
    { includeDirs: [protoRoot], keepCase: false, longs: String, enums: String, bytes: Buffer, defaults: true });
  const pkg = grpc.loadPackageDefinition(def);
  const received = [];
  const server = new grpc.Server();
  server.addService(pkg.opentelemetry.proto.collector.trace.v1.TraceService.service, {
    Export: (call, cb) => { received.push(call.request); cb(null, {}); },
  });
  const port = await new Promise((resolve, reject) => server.bindAsync(
    '127.0.0.1:0', grpc.ServerCredentials.createInsecure(),
    (err, p) => (err ? reject(err) : resolve(p))));
  try {
    const traceId = '4bf92f3577b34da6a3ce929d0e0e4736';
    const hostSpan = '00f067aa0ba902b7';
    await new Promise((resolve, reject) => {
      require('node:child_process').execFile(
        driver, ['traces', `127.0.0.1:${port}`, `00-${traceId}-${hostSpan}-01`],
        (err) => (err ? reject(err) : resolve()));
    });
    assert.ok(received.length >= 1, 'no export arrived');
    const rs = received.flatMap((r) => r.resourceSpans);
    const resource = Object.fromEntries(rs[0].resource.attributes.map(
      (a) => [a.key, a.value.stringValue]));
    assert.equal(resource['service.name'], 'vantrel-redshift-datasource');
    assert.equal(resource['service.version'], '2.5.8');
    assert.equal(resource.deployment, 'test');
    const spans = rs.flatMap((r) => r.scopeSpans.flatMap((s) => s.spans));
    const root = spans.find((s) => s.name === 'sdk.queryData');
    const child = spans.find((s) => s.name === 'redshift.query');
    assert.ok(root && child);
    assert.equal(root.traceId.toString('hex'), traceId);
    assert.equal(root.parentSpanId.toString('hex'), hostSpan);
    assert.equal(root.kind, 'SPAN_KIND_SERVER');
    const attrs = Object.fromEntries(root.attributes.map((a) => [a.key, a.value]));
    assert.equal(attrs.tenant_id.stringValue, 'tenant-7');
    assert.equal(attrs.org_id.intValue, '1');
    assert.equal(attrs.request_status.stringValue, 'error');
    assert.equal(child.parentSpanId.toString('hex'), root.spanId.toString('hex'));
    assert.equal(child.status.code, 'STATUS_CODE_ERROR');
    assert.equal(child.status.message, 'statement failed');
    assert.equal(child.events[0].name, 'exception');
  } finally {
    server.forceShutdown();
  }
});

// Starts the plugin with multiplexing on, as the host does, and talks to it
// through yamux-js (an independent implementation of the stream
// multiplexer) with @grpc/grpc-js on top: every gRPC connection is one
// stream of the one socket connection.
// Usage: node mux_interop_test.js <plugin executable> <proto dir>
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const {Client} = require('yamux-js');
const {loadProtocol, call, pluginContext, startPlugin: start} = require('./plugin_peer');

const [pluginPath, protoDir] = process.argv.slice(2);
const {pluginv2, housekeeping} = loadProtocol(protoDir);

async function startPlugin(multiplex, socketDir) {
  const {child, line} = await start(pluginPath, {
    PLUGIN_MULTIPLEX_GRPC: multiplex, PLUGIN_UNIX_SOCKET_DIR: socketDir || os.tmpdir()});
  return {child, fields: line.split('|')};
}

function resourceCall(client, req) {
  return new Promise((resolve, reject) => {
    const got = [];
    const s = client.CallResource(req, {deadline: Date.now() + 30000});
    s.on('data', (m) => got.push(m));
    s.on('error', reject);
    s.on('end', () => resolve(got));
  });
}

// "false" still gets the |true suffix, and the socket speaks plain gRPC.
// Progress on standard error, so that a hang shows where it is.
const t0 = Date.now();
const step = (what) => console.error(`[mux interop +${Date.now() - t0} ms] ${what}`);

async function testSuffixWithoutMultiplexing() {
  const {child, fields} = await startPlugin('false');
  try {
    assert.equal(fields.length, 7);
    assert.equal(fields[6], 'true');
    const diagnostics = new pluginv2.Diagnostics('unix://' + fields[3], grpc.credentials.createInsecure());
    assert.equal((await call(diagnostics, 'CheckHealth', {pluginContext: pluginContext()})).status, 'OK');
    diagnostics.close();
  } finally {
    child.kill('SIGKILL');
  }
}

async function testMultiplexed() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-mux-interop-'));
  const socketDir = path.join(tmp, 'sockets');
  fs.mkdirSync(socketDir, {mode: 0o700});
  const {child, fields} = await startPlugin('true', socketDir);
  let sessionError = null;
  try {
    assert.deepEqual(fields.slice(0, 3), ['1', '2', 'unix']);
    assert.equal(fields[4], 'grpc');
    assert.equal(fields[6], 'true');

    // One socket connection; keep-alive pings every 100 ms must be answered
    // within 2 s or yamux-js ends the session with an error.
    const session = new Client({keepAliveInterval: 0.1, connectionWriteTimeout: 2,
      logger: (...args) => console.error('yamux-js:', ...args)});
    // Until the shutdown, an error of the session or its connection fails
    // the test at once instead of leaving calls waiting.
    let shuttingDown = false;
    let failSession;
    const sessionFailed = new Promise((_, reject) => { failSession = reject; });
    sessionFailed.catch(() => {});
    const onSessionError = (e) => {
      sessionError = e;
      if (!shuttingDown) failSession(new Error(`multiplexed session failed: ${e && e.message}`));
    };
    session.on('error', onSessionError);
    const conn = net.connect(fields[3]);
    conn.on('error', onSessionError);
    conn.on('close', () => onSessionError(new Error('connection closed')));
    const guarded = (p) => Promise.race([p, sessionFailed]);
    session.pipe(conn).pipe(session);

    // gRPC connects to a local proxy; each of its connections becomes a
    // stream of the session.
    let streams = 0;
    const proxyPath = path.join(tmp, 'proxy.sock');
    const proxy = net.createServer((c) => {
      ++streams;
      const s = session.open();
      c.pipe(s).pipe(c);
      s.on('error', () => c.destroy());
      c.on('error', () => s.destroy());
    });
    await new Promise((resolve) => proxy.listen(proxyPath, resolve));
    step('proxy listening');

    const target = 'unix://' + proxyPath;
    const creds = grpc.credentials.createInsecure();
    // Separate subchannel pools: two gRPC connections, two streams.
    const opts = {'grpc.use_local_subchannel_pool': 1, 'grpc.max_send_message_length': 64 << 20,
      'grpc.max_receive_message_length': 64 << 20};
    const diagnostics = new pluginv2.Diagnostics(target, creds, opts);
    const data = new pluginv2.Data(target, creds, opts);
    const resource = new pluginv2.Resource(target, creds, opts);

    const checked = await guarded(call(diagnostics, 'CheckHealth', {pluginContext: pluginContext()}));
    step('health checked');
    assert.equal(checked.status, 'OK');
    assert.equal(checked.message, 'Data source is working');

    // Many calls at once over the streams.
    const queries = [];
    for (let i = 0; i < 40; i++) {
      queries.push(call(data, 'QueryData', {
        pluginContext: pluginContext(),
        queries: [{refId: 'Q' + i, timeRange: {fromEpochMS: 1000, toEpochMS: 2000}, json: Buffer.from('{}')}],
      }));
    }
    const answers = await guarded(Promise.all(queries));
    step('queries answered');
    for (const [i, q] of answers.entries()) {
      assert.equal(q.responses['Q' + i].status, 200);
      assert.equal(q.responses['Q' + i].frames[0].subarray(0, 6).toString(), 'ARROW1');
    }

    // Several MiB each way: far beyond one window, so both sides must keep
    // returning credit.
    const body = Buffer.alloc(5 << 20);
    for (let i = 0; i < body.length; i++) body[i] = (i * 31) & 0xff;
    const echoed = await guarded(
        resourceCall(resource, {pluginContext: pluginContext(), path: 'echo', method: 'POST', body}));
    step('body echoed');
    assert.equal(echoed[0].code, 200);
    assert.equal(JSON.parse(echoed[0].body.toString()).bodyLength, body.length);
    assert.ok(Buffer.concat(echoed.slice(1).map((m) => m.body)).equals(body), 'echoed body differs');
    assert.ok(streams >= 2, `expected separate streams, saw ${streams}`);

    // Time for a few keep-alive rounds.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(sessionError, null);

    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    const controller = new housekeeping.GRPCController(target, creds, opts);
    shuttingDown = true;
    await call(controller, 'Shutdown', {});
    step('shutdown answered');
    const exitTimeout = new Promise((_, reject) =>
      setTimeout(() => reject(new Error('plugin did not exit within 15s of Shutdown')), 15000).unref());
    assert.equal(await Promise.race([exited, exitTimeout]), 0);
    // Nothing is left behind in the socket directory.
    assert.equal(path.dirname(fields[3]), socketDir);
    assert.deepEqual(fs.readdirSync(socketDir), []);
    for (const c of [diagnostics, data, resource, controller]) c.close();
    proxy.close();
    console.log('grpc mux interop: ok');
  } finally {
    child.kill('SIGKILL');
    fs.rmSync(tmp, {recursive: true, force: true});
  }
}

async function main() {
  await testSuffixWithoutMultiplexing();
  await testMultiplexed();
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});

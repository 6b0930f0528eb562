// What the end-to-end tests share: the emulator and its PostgreSQL started
// through scripts/emulator.sh in a fresh state folder, the plugin started
// as the host starts it, gRPC clients of @grpc/grpc-js, and frames read
// back with the apache-arrow reader.
'use strict';
const {execFileSync, spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const {loadProtocol} = require('../interop/grpc/plugin_peer');

const root = path.resolve(__dirname, '../..');
const script = path.join(root, 'scripts/emulator.sh');

class Emulator {
  constructor(demoRows = '20000') {
    this.state = fs.mkdtempSync('/var/tmp/vantrel-e2e-');
    this.env = {...process.env, VT_STATE_DIR: this.state, VT_DEMO_ROWS: demoRows};
    delete this.env.VT_EMULATOR_PORT;
  }
  run(cmd) {
    return execFileSync('bash', [script, cmd], {env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  }
  start() {
    const vars = {};
    for (const line of this.run('start').split('\n')) {
      const m = /^export (\w+)=(.*)$/.exec(line);
      if (m) vars[m[1]] = m[2];
    }
    this.vars = vars;
    this.endpoint = vars.VT_EMULATOR_ENDPOINT;
    return vars;
  }
  // The plugin's environment for the emulator: the data source's "endpoint"
  // (it names no service) serves every client but STS, which an operator
  // points with AWS_ENDPOINT_URL_STS.
  pluginEnv() {
    return {AWS_ENDPOINT_URL_STS: this.vars.AWS_ENDPOINT_URL};
  }
  stop() {
    try {
      this.run('stop');
    } finally {
      fs.rmSync(this.state, {recursive: true, force: true});
    }
  }
  // Runs one SQL statement on the emulator's PostgreSQL; returns its rows
  // as text lines.
  psql(sql, db = 'dev') {
    const bin = fs.readdirSync('/usr/lib/postgresql').map((v) => `/usr/lib/postgresql/${v}/bin/psql`)
        .find((p) => fs.existsSync(p));
    const sock = path.join(this.state, 'run');
    const owner = fs.statSync(sock).uid;
    const args = ['-X', '-q', '-tA', '-h', sock, '-p', '5432', '-U', 'postgres', '-d', db, '-c', sql];
    const asOwner = process.getuid() === 0 && owner !== 0;
    const user = asOwner ? execFileSync('id', ['-nu', String(owner)], {encoding: 'utf8'}).trim() : null;
    // From /: the server's user may not enter the build directory (a clone under /root).
    const out = asOwner ? execFileSync('runuser', ['-u', user, '--', bin, ...args], {encoding: 'utf8', cwd: '/'})
                        : execFileSync(bin, args, {encoding: 'utf8'});
    return out.split('\n').filter((l) => l.length > 0);
  }
  // Statements of ours still running in PostgreSQL (those that contain
  // `marker`).
  running(marker) {
    return Number(this.psql(`SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%${marker}%' ` +
                            `AND pid <> pg_backend_pid() AND state = 'active'`)[0]);
  }
  async faults(rules) {
    const r = await fetch(`${this.endpoint}/__admin/faults`, {method: rules ? 'PUT' : 'DELETE',
      body: rules ? JSON.stringify(rules) : undefined});
    if (!r.ok) throw new Error(`faults: ${r.status} ${await r.text()}`);
  }
}

// The data source settings the host sends for the emulator's demo cluster.
function settings(emu, overrides = {}) {
  const v = emu.vars;
  const jsonData = {authType: 'keys', region: v.AWS_REGION, endpoint: v.VT_EMULATOR_ENDPOINT,
    clusterIdentifier: v.VT_EMULATOR_CLUSTER, database: v.VT_EMULATOR_DATABASE, dbUser: 'awsuser',
    ...(overrides.jsonData || {})};
  return {
    id: overrides.id || 11, uid: overrides.uid || 'e2e', name: 'e2e redshift', lastUpdatedMS: overrides.lastUpdatedMS || 1000,
    jsonData: Buffer.from(JSON.stringify(jsonData)),
    decryptedSecureJsonData: overrides.secure || {accessKey: v.AWS_ACCESS_KEY_ID, secretKey: v.AWS_SECRET_ACCESS_KEY},
  };
}

function pluginContext(ds, config = {}) {
  return {orgId: 1, pluginId: 'vantrel-redshift-datasource', dataSourceInstanceSettings: ds,
    vantrelConfig: config, userAgent: 'Vantrel/11.0.0 (linux; amd64)'};
}

class Plugin {
  constructor(pluginPath, protoDir) {
    this.pluginPath = pluginPath;
    const protocol = loadProtocol(protoDir);
    this.proto = protocol.pluginv2;
    this.housekeeping = protocol.housekeeping;
  }
  // `name` tells the log files of several plugins of one test apart.
  async start(extraEnv = {}, name = '') {
    this.logFile = path.join(os.tmpdir(), `vantrel-e2e-plugin-${process.pid}${name ? '-' + name : ''}.log`);
    const log = fs.openSync(this.logFile, 'w');
    this.child = spawn(this.pluginPath, [], {
      env: {...process.env, vantrel_plugin_type: 'datasource', PLUGIN_PROTOCOL_VERSIONS: '2', ...extraEnv},
      stdio: ['ignore', 'pipe', log],
    });
    const line = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('no handshake line within 30s')), 30000);
      this.child.stdout.on('data', (d) => {
        out += d.toString();
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          resolve(out.slice(0, nl));
        }
      });
      this.child.on('exit', (code) => reject(new Error(`plugin exited early with ${code}`)));
    });
    const target = 'unix://' + line.split('|')[3];
    const opts = {'grpc.max_receive_message_length': 1 << 30};
    this.data = new this.proto.Data(target, grpc.credentials.createInsecure(), opts);
    this.diagnostics = new this.proto.Diagnostics(target, grpc.credentials.createInsecure(), opts);
    this.resource = new this.proto.Resource(target, grpc.credentials.createInsecure(), opts);
    this.target = target;
  }
  // Reads the plugin's standard output and error (which go to the stdio
  // service after the handshake, as the host reads them) into this.output
  // from now until stop.
  readOutput() {
    this.output = '';
    this.stdio = new this.housekeeping.GRPCStdio(this.target, grpc.credentials.createInsecure());
    this.stdioCall = this.stdio.StreamStdio({});
    this.stdioCall.on('data', (m) => { this.output += m.data.toString(); });
    this.stdioCall.on('error', () => {});
  }
  alive() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }
  // Resident and peak resident memory in KiB.
  memory() {
    const status = fs.readFileSync(`/proc/${this.child.pid}/status`, 'utf8');
    const kib = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)[1]);
    return {rss: kib('VmRSS'), peak: kib('VmHWM')};
  }
  stop() {
    if (this.stdioCall) this.stdioCall.cancel();
    for (const c of [this.data, this.diagnostics, this.resource, this.stdio]) c && c.close();
    if (this.child && this.alive()) this.child.kill('SIGKILL');
  }
  // With cancelAfterMs the client cancels the call after that time.
  unary(client, method, req, timeoutMs = 60000, cancelAfterMs = 0) {
    return new Promise((resolve, reject) => {
      const call = client[method](req, {deadline: Date.now() + timeoutMs},
          (err, resp) => (err ? reject(err) : resolve(resp)));
      if (cancelAfterMs > 0) setTimeout(() => call.cancel(), cancelAfterMs);
    });
  }
  health(ctx) {
    return this.unary(this.diagnostics, 'CheckHealth', {pluginContext: ctx});
  }
  metrics(ctx) {
    return this.unary(this.diagnostics, 'CollectMetrics', {pluginContext: ctx})
        .then((r) => r.metrics.prometheus.toString());
  }
  // QueryData with queries [{refId, json (object), from, to}].
  query(ctx, queries, {headers = {}, timeoutMs = 60000, cancelAfterMs = 0} = {}) {
    const req = {pluginContext: ctx, headers, queries: queries.map((q) => ({
      refId: q.refId || 'A', maxDataPoints: 1000, intervalMS: 1000,
      timeRange: {fromEpochMS: String(q.from || 1704067200000), toEpochMS: String(q.to || 1704070800000)},
      json: Buffer.from(JSON.stringify(q.json)),
    }))};
    return this.unary(this.data, 'QueryData', req, timeoutMs, cancelAfterMs);
  }
  // CallResource: resolves {status, headers, body (text)}.
  callResource(ctx, pathName, body = '', method = 'POST') {
    return new Promise((resolve, reject) => {
      const stream = this.resource.CallResource({pluginContext: ctx, path: pathName, method,
        url: '/' + pathName, body: Buffer.from(body)}, {deadline: Date.now() + 60000});
      let status = 0;
      let headers = {};
      const parts = [];
      stream.on('data', (p) => {
        if (!status) {
          status = p.code;
          headers = p.headers;
        }
        parts.push(Buffer.from(p.body));
      });
      stream.on('error', reject);
      stream.on('end', () => resolve({status, headers, body: Buffer.concat(parts).toString()}));
    });
  }
}

// A frame of a response, read by apache-arrow's IPC reader:
// {schema, numRows, col(i), name, refId, meta (object)}. The record batch
// reader is used rather than tableFromIPC, which merges the metadata of
// fields that share a name (as the fields of a wide time series do).
function readFrame(bytes) {
  const reader = arrow.RecordBatchReader.from(Buffer.from(bytes));
  reader.open();
  const schema = reader.schema;
  const batches = [...reader];
  const md = schema.metadata;
  const numRows = batches.reduce((n, b) => n + b.numRows, 0);
  const col = (i) => ({get: (row) => {
    for (const b of batches) {
      if (row < b.numRows) return b.getChildAt(i).get(row);
      row -= b.numRows;
    }
    return undefined;
  }});
  return {schema, numRows, col, table: {schema, numRows, getChildAt: col}, name: md.get('name'),
    refId: md.get('refId'), meta: md.has('meta') ? JSON.parse(md.get('meta')) : null};
}

module.exports = {Emulator, Plugin, settings, pluginContext, readFrame};

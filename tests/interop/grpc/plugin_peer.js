// What the gRPC interop tests share: the protocol packages loaded with
// @grpc/proto-loader, a unary call helper, a plugin context, and starting
// the plugin as the host does.
'use strict';
const {spawn} = require('node:child_process');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function loadProtocol(protoDir) {
  const loadOpts = {keepCase: true, longs: String, enums: String, defaults: true, includeDirs: [protoDir]};
  const load = (file) => grpc.loadPackageDefinition(protoLoader.loadSync(path.join(protoDir, file), loadOpts));
  return {loadOpts, pluginv2: load('backend.proto').pluginv2, housekeeping: load('plugin.proto').plugin};
}

function call(client, method, req, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    client[method](req, {deadline: Date.now() + timeoutMs}, (err, resp) => (err ? reject(err) : resolve(resp)));
  });
}

function pluginContext() {
  return {
    orgId: 1,
    pluginId: 'vantrel-redshift-datasource',
    dataSourceInstanceSettings: {id: 7, uid: 'ds7', name: 'interop', lastUpdatedMS: 1000},
    vantrelConfig: {},
    userAgent: 'Vantrel/11.0.0 (linux; amd64)',
  };
}

// Starts the plugin with the cookie and version variables (plus extraEnv)
// and resolves with the child and its handshake line.
function startPlugin(pluginPath, extraEnv = {}) {
  const child = spawn(pluginPath, [], {
    env: {...process.env, vantrel_plugin_type: 'datasource', PLUGIN_PROTOCOL_VERSIONS: '2', ...extraEnv},
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no handshake line within 30s')), 30000);
    child.stdout.on('data', (d) => {
      out += d.toString();
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve({child, line: out.slice(0, nl)});
      }
    });
    child.on('exit', (code) => reject(new Error(`plugin exited early with ${code}`)));
  });
}

module.exports = {loadProtocol, call, pluginContext, startPlugin};

// A private redis-server for the end-to-end tests: on a free loopback port
// (never the default one) with persistence off, in a fresh folder, stopped
// by the test. Commands go through redis-cli.
'use strict';
const {execFileSync, spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

class Redis {
  constructor(password = '') {
    this.password = password;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-redis-'));
  }
  async start() {
    if (!fs.existsSync('/usr/bin/redis-server')) {
      throw new Error('redis-server is not installed (scripts/setup.sh installs it)');
    }
    this.port = this.port || await freePort();
    const args = ['--bind', '127.0.0.1', '--port', String(this.port), '--save', '', '--appendonly', 'no',
      '--dir', this.dir, '--logfile', path.join(this.dir, 'redis.log')];
    if (this.password) args.push('--requirepass', this.password);
    this.child = spawn('/usr/bin/redis-server', args, {stdio: 'ignore'});
    for (let i = 0; i < 500; i++) {
      try {
        if (this.cli('PING').trim() === 'PONG') return;
      } catch (e) { /* not yet */ }
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error('redis-server did not answer within 5 s');
  }
  // The address the plugin is given.
  url() {
    return `redis://${this.password ? ':' + encodeURIComponent(this.password) + '@' : ''}127.0.0.1:${this.port}/0`;
  }
  cli(...args) {
    const env = {...process.env, REDISCLI_AUTH: this.password};
    return execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', String(this.port), ...args],
        {env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  }
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await exited;
  }
  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

module.exports = {Redis};

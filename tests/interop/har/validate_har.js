// Validates the HAR document our capture produces with the independent
// har-validator (HAR 1.2 JSON schema, pinned by tests/interop/package-lock.json)
// and checks what the schema cannot: redaction, Base64 of binary bodies,
// the transport-error entry, finishing order, and an exchange with an
// HTTP/2-only peer (node:http2) recorded as HTTP/2.0.
//
// Usage: node validate_har.js <write_har binary> <work directory>
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const http2 = require('node:http2');
const validate = require('har-validator');

// An HTTP/2-only TLS server (no HTTP/1.1 fallback) with a certificate for
// 127.0.0.1 made by openssl.
async function startH2(dir) {
  const key = path.join(dir, 'h2.key');
  const crt = path.join(dir, 'h2.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', crt], { stdio: 'ignore' });
  const server = http2.createSecureServer({ key: fs.readFileSync(key), cert: fs.readFileSync(crt) });
  server.on('stream', (stream) => {
    stream.respond({ ':status': 200, 'content-type': 'application/json' });
    stream.end('{"proto":"h2"}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `https://127.0.0.1:${server.address().port}/h2`, ca: crt };
}

async function main() {
  const [writer, dir] = process.argv.slice(2);
  fs.mkdirSync(dir, { recursive: true });
  const out = path.join(dir, 'capture.har');
  const h2 = await startH2(dir);
  const { execFile } = require('node:child_process');
  await new Promise((resolve, reject) => {
    // Asynchronous: the HTTP/2 server runs on this event loop.
    execFile(writer, [out], { env: { ...process.env, VT_H2_URL: h2.url, VT_H2_CA: h2.ca } }, (err, so, se) => {
      process.stderr.write(se);
      if (err) reject(err); else resolve();
    });
  });
  h2.server.close();
  const text = fs.readFileSync(out, 'utf8');
  const har = JSON.parse(text);
  await validate.har(har);  // throws with the schema errors

  for (const secret of ['t0k3n', 's3ss10n', 'deadbeef', 'c00k1e']) {
    assert.ok(!text.includes(secret), `secret ${secret} in the HAR text`);
  }
  const [post, bin, down, viaH2] = har.log.entries;
  assert.equal(har.log.entries.length, 4);
  assert.equal(viaH2.response.httpVersion, 'HTTP/2.0');
  assert.equal(viaH2.response.status, 200);
  assert.equal(viaH2.response.statusText, '200 OK');
  assert.equal(viaH2.response.content.text, '{"proto":"h2"}');
  assert.equal(har.log.version, '1.2');
  const q = Object.fromEntries(post.request.queryString.map((p) => [p.name, p.value]));
  assert.deepEqual(q, { token: 'REDACTED', 'X-Amz-Security-Token': 'REDACTED', 'X-Amz-Signature': 'REDACTED', page: '2' });
  const h = Object.fromEntries(post.request.headers.map((p) => [p.name, p.value]));
  assert.equal(h.Authorization, 'REDACTED');
  assert.equal(h['X-Amz-Security-Token'], 'REDACTED');
  assert.deepEqual(post.request.cookies, [{ name: 'session', value: 'REDACTED' }]);
  assert.equal(post.request.postData.text, `{"Sql":"select '<b>' & 1"}`);
  assert.equal(post.response.content.text, post.request.postData.text);
  assert.equal(post.response.status, 201);
  assert.equal(bin.response.content.encoding, 'base64');
  assert.deepEqual([...Buffer.from(bin.response.content.text, 'base64')], [0x00, 0xff, 0x10]);
  assert.equal(down.response.status, 0);
  assert.equal(down.response.bodySize, -1);
  assert.match(down.comment, /^transport error: /);
  for (const e of har.log.entries) assert.match(e.startedDateTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/);
  console.log('HAR document valid: %d entries', har.log.entries.length);
}

main().catch((err) => {
  console.error(err.errors ? JSON.stringify(err.errors, null, 2) : err);
  process.exit(1);
});

// Validates the HAR document our capture produces with the independent
// har-validator (HAR 1.2 JSON schema, pinned by tests/interop/package-lock.json)
// and checks what the schema cannot: redaction, Base64 of binary bodies,
// the transport-error entry and finishing order.
//
// Usage: node validate_har.js <write_har binary> <work directory>
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const validate = require('har-validator');

async function main() {
  const [writer, dir] = process.argv.slice(2);
  fs.mkdirSync(dir, { recursive: true });
  const out = path.join(dir, 'capture.har');
  execFileSync(writer, [out], { stdio: 'inherit' });
  const text = fs.readFileSync(out, 'utf8');
  const har = JSON.parse(text);
  await validate.har(har);  // throws with the schema errors

  for (const secret of ['t0k3n', 's3ss10n', 'deadbeef', 'c00k1e']) {
    assert.ok(!text.includes(secret), `secret ${secret} in the HAR text`);
  }
  const [post, bin, down] = har.log.entries;
  assert.equal(har.log.entries.length, 3);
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

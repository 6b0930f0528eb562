// Rows per second served by the emulator through GetStatementResult for the
// large demo table (big_table: id int8, label varchar, value float8, ts
// timestamp).
//
//   node bench/emulator_bench/emulator_bench.mjs
//
// Uses a running emulator when VT_EMULATOR_ENDPOINT and the AWS_* keys are
// set (eval "$(scripts/emulator.sh env)"), else starts one through
// scripts/emulator.sh in its default state folder and leaves it running.
// Two figures: through the AWS SDK client (including its JSON parsing), and
// raw (SigV4-signed requests, body read but not parsed), which is what the
// emulator itself serves.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { createHash, createHmac } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'tests/interop/package.json'));
const data = require('@aws-sdk/client-redshift-data');
const { SignatureV4 } = require('@smithy/signature-v4');

// SHA-256 and HMAC for the SDK's signer, from node:crypto.
class Sha256 {
  constructor(secret) { this.h = secret ? createHmac('sha256', secret) : createHash('sha256'); }
  update(d) { this.h.update(d); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

function env() {
  if (process.env.VT_EMULATOR_ENDPOINT && process.env.AWS_ACCESS_KEY_ID) return process.env;
  const out = execFileSync('bash', [path.join(root, 'scripts/emulator.sh'), 'start'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const e = {};
  for (const m of out.matchAll(/^export (\w+)=(.*)$/gm)) e[m[1]] = m[2];
  return e;
}

const e = env();
const endpoint = e.VT_EMULATOR_ENDPOINT;
const credentials = { accessKeyId: e.AWS_ACCESS_KEY_ID, secretAccessKey: e.AWS_SECRET_ACCESS_KEY };
const client = new data.RedshiftDataClient({ endpoint, region: e.AWS_REGION, credentials });
const target = { ClusterIdentifier: 'vantrel-demo', Database: 'dev', DbUser: 'awsuser' };

const { Id } = await client.send(new data.ExecuteStatementCommand({ Sql: 'SELECT * FROM big_table', ...target }));
for (let i = 0; i < 6000; i++) {
  const d = await client.send(new data.DescribeStatementCommand({ Id }));
  if (d.Status === 'FINISHED') break;
  if (d.Status === 'FAILED' || d.Status === 'ABORTED') throw new Error(d.Error || d.Status);
  await new Promise((r) => setTimeout(r, 20));
}

async function viaSdk() {
  let token, rows = 0;
  const t0 = process.hrtime.bigint();
  do {
    const r = await client.send(new data.GetStatementResultCommand({ Id, NextToken: token }));
    rows += r.Records.length;
    token = r.NextToken;
  } while (token);
  return { rows, seconds: Number(process.hrtime.bigint() - t0) / 1e9 };
}

const signer = new SignatureV4({ credentials, region: e.AWS_REGION, service: 'redshift-data', sha256: Sha256 });
const url = new URL(endpoint);
async function raw() {
  let token, rows = 0, bytes = 0;
  const t0 = process.hrtime.bigint();
  do {
    const body = JSON.stringify(token ? { Id, NextToken: token } : { Id });
    const req = await signer.sign({
      method: 'POST', protocol: 'http:', hostname: url.hostname, port: Number(url.port), path: '/',
      headers: { host: url.host, 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'RedshiftData.GetStatementResult' },
      body,
    });
    const res = await fetch(endpoint, { method: 'POST', headers: req.headers, body });
    const text = await res.text();
    if (res.status !== 200) throw new Error(text);
    bytes += text.length;
    // Rows and the token without a full parse: count record arrays.
    const m = /"NextToken":"([^"]*)"/.exec(text);
    token = m ? m[1] : undefined;
    const start = text.indexOf('"Records":[') + 11;
    let depth = 0;
    for (let i = start; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 34) { for (i++; text.charCodeAt(i) !== 34; i++) if (text.charCodeAt(i) === 92) i++; continue; }
      if (c === 91) { if (depth === 0) rows++; depth++; } else if (c === 93) { if (depth === 0) break; depth--; }
    }
  } while (token);
  return { rows, bytes, seconds: Number(process.hrtime.bigint() - t0) / 1e9 };
}

const report = (name, r) => console.log(`${name}: ${r.rows} rows in ${r.seconds.toFixed(3)} s = ${Math.round(r.rows / r.seconds)} rows/s` +
  (r.bytes ? ` (${(r.bytes / r.seconds / 1e6).toFixed(1)} MB/s)` : ''));
await raw();  // warm-up
for (let i = 0; i < 3; i++) {
  report('GetStatementResult via AWS SDK', await viaSdk());
  report('GetStatementResult raw signed HTTP', await raw());
}

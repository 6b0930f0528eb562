// Credential and region resolution: the AWS SDK for JavaScript v3's own
// default provider chain against the plugin's (the aws-resolve command),
// over a table of environments and shared files. Both must give the same
// keys, session token and region, or both must fail.
//
// Instance metadata and container credentials are served by a small local
// server; nothing leaves 127.0.0.1.
import { createRequire } from 'node:module';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { fromNodeProviderChain } = require('@aws-sdk/credential-providers');
const { loadConfig, NODE_REGION_CONFIG_OPTIONS, NODE_REGION_CONFIG_FILE_OPTIONS } = require('@smithy/core/config');

const bin = process.env.VT_AWS_RESOLVE_BIN;
if (!bin) throw new Error('VT_AWS_RESOLVE_BIN is not set');

const KEYS = { AccessKeyId: 'AKIDMETA', SecretAccessKey: 'metasecret', Token: 'metatoken', Expiration: '2099-01-01T00:00:00Z' };
const server = http.createServer((req, res) => {
  if (req.method === 'PUT' && req.url === '/latest/api/token') return res.end('imds-token');
  const authed = req.headers['x-aws-ec2-metadata-token'] === 'imds-token';
  if (req.url === '/latest/meta-data/iam/security-credentials/' && authed) return res.end('role-a');
  if (req.url === '/latest/meta-data/iam/security-credentials/role-a' && authed) {
    return res.end(JSON.stringify({ Code: 'Success', ...KEYS }));
  }
  if (req.url === '/container' && req.headers.authorization === 'container-token') {
    return res.end(JSON.stringify({ ...KEYS, AccessKeyId: 'AKIDCONTAINER' }));
  }
  res.statusCode = req.url === '/container' ? 401 : 404;
  res.end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const md = `http://127.0.0.1:${server.address().port}`;

const STATIC = '[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = filesecret\n' +
  '[named]\naws_access_key_id = AKIDNAMED\naws_secret_access_key = namedsecret\naws_session_token = namedtoken\n';
const ENV_KEYS = { AWS_ACCESS_KEY_ID: 'AKIDENV', AWS_SECRET_ACCESS_KEY: 'envsecret', AWS_SESSION_TOKEN: 'envtoken' };

const cases = [
  { name: 'environment keys with token', env: { ...ENV_KEYS, AWS_REGION: 'eu-west-1' } },
  { name: 'environment keys without token', env: { AWS_ACCESS_KEY_ID: 'AKIDENV', AWS_SECRET_ACCESS_KEY: 's', AWS_REGION: 'us-east-2' } },
  { name: 'default profile in the credentials file', credentials: STATIC, config: '[default]\nregion = ap-south-1\n' },
  { name: 'named profile from AWS_PROFILE', credentials: STATIC, env: { AWS_PROFILE: 'named' },
    config: '[profile named]\nregion = sa-east-1\n' },
  { name: 'AWS_PROFILE wins over environment keys', credentials: STATIC, env: { ...ENV_KEYS, AWS_PROFILE: 'named', AWS_REGION: 'us-west-1' } },
  { name: 'environment keys win over the default profile', credentials: STATIC, env: { ...ENV_KEYS } , config: '[default]\nregion = eu-north-1\n' },
  { name: 'AWS_REGION wins over the profile region', credentials: STATIC, env: { AWS_REGION: 'ca-central-1' }, config: '[default]\nregion = eu-north-1\n' },
  { name: 'keys in the config file', config: '[profile cfgonly]\naws_access_key_id = AKIDCFG\naws_secret_access_key = cfgsecret\nregion = eu-central-1\n',
    env: { AWS_PROFILE: 'cfgonly' } },
  { name: 'credentials file wins over config file', credentials: STATIC,
    config: '[default]\naws_access_key_id = AKIDCFG\naws_secret_access_key = cfgsecret\nregion = us-west-2\n' },
  { name: 'files at AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE', custom: true, credentials: STATIC, config: '[default]\nregion = af-south-1\n' },
  { name: 'credential process', env: { AWS_PROFILE: 'proc' },
    config: `[profile proc]\nregion = eu-west-3\ncredential_process = printf '{"Version":1,"AccessKeyId":"AKIDPROC","SecretAccessKey":"procsecret","SessionToken":"proctoken","Expiration":"2099-01-01T00:00:00Z"}'\n` },
  { name: 'credential process that fails', env: { AWS_PROFILE: 'bad' }, config: '[profile bad]\ncredential_process = false\n' },
  { name: 'container credentials with a token file', env: { AWS_CONTAINER_CREDENTIALS_FULL_URI: `${md}/container`, AWS_REGION: 'us-east-1' },
    tokenFile: 'container-token' },
  { name: 'container credentials with a wrong token', env: { AWS_CONTAINER_CREDENTIALS_FULL_URI: `${md}/container`,
    AWS_CONTAINER_AUTHORIZATION_TOKEN: 'wrong' } },
  { name: 'instance metadata with IMDSv2', env: { AWS_EC2_METADATA_SERVICE_ENDPOINT: md, AWS_REGION: 'eu-west-2' } },
  { name: 'instance metadata disabled', env: { AWS_EC2_METADATA_DISABLED: 'true' } },
  { name: 'unknown profile', credentials: STATIC, env: { AWS_PROFILE: 'nosuch', AWS_EC2_METADATA_DISABLED: 'true' } },
];

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-oracle-'));
const saved = { ...process.env };
let failures = 0;
let n = 0;
for (const c of cases) {
  const home = path.join(base, String(n++));
  fs.mkdirSync(path.join(home, '.aws'), { recursive: true });
  const env = { PATH: saved.PATH, HOME: home, AWS_EC2_METADATA_SERVICE_ENDPOINT: `${md}/nothing-here`, ...c.env };
  // Without an explicit endpoint no case may reach the real metadata address.
  if (!c.env || !c.env.AWS_EC2_METADATA_SERVICE_ENDPOINT) env.AWS_EC2_METADATA_DISABLED ??= 'true';
  const cfgPath = c.custom ? path.join(home, 'my-config') : path.join(home, '.aws/config');
  const credPath = c.custom ? path.join(home, 'my-credentials') : path.join(home, '.aws/credentials');
  if (c.config) fs.writeFileSync(cfgPath, c.config);
  if (c.credentials) fs.writeFileSync(credPath, c.credentials);
  if (c.custom) { env.AWS_CONFIG_FILE = cfgPath; env.AWS_SHARED_CREDENTIALS_FILE = credPath; }
  if (c.tokenFile) {
    fs.writeFileSync(path.join(home, 'token'), c.tokenFile);
    env.AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE = path.join(home, 'token');
  }

  for (const k of Object.keys(process.env)) delete process.env[k];
  Object.assign(process.env, env);
  let js;
  try {
    const creds = await fromNodeProviderChain({ timeout: 1000, maxRetries: 0 })();
    js = { accessKeyId: creds.accessKeyId, secretAccessKey: creds.secretAccessKey, sessionToken: creds.sessionToken ?? '' };
  } catch (e) {
    js = { error: e.message };
  }
  try {
    js.region = await loadConfig(NODE_REGION_CONFIG_OPTIONS, NODE_REGION_CONFIG_FILE_OPTIONS)();
  } catch {
    js.region = '';
  }
  for (const k of Object.keys(process.env)) delete process.env[k];
  Object.assign(process.env, saved);

  // Asynchronously: the metadata server runs on this process's event loop.
  const { stdout } = await promisify(execFile)(bin, [], { env, encoding: 'utf8' });
  const ours = JSON.parse(stdout.trim());
  const same = js.error || ours.error
    ? Boolean(js.error) === Boolean(ours.error) && (js.error ? true : false)
    : js.accessKeyId === ours.accessKeyId && js.secretAccessKey === ours.secretAccessKey &&
      js.sessionToken === ours.sessionToken;
  const sameRegion = (js.region ?? '') === (ours.region ?? '') || Boolean(js.error);
  if (!same || !sameRegion) {
    failures++;
    console.error(`MISMATCH ${c.name}\n  sdk:  ${JSON.stringify(js)}\n  ours: ${JSON.stringify(ours)}`);
  } else {
    console.log(`ok ${c.name}${ours.error ? ` (both fail; ours: ${ours.error})` : ''}`);
  }
}
server.close();
fs.rmSync(base, { recursive: true, force: true });
if (failures) {
  console.error(`${failures} of ${cases.length} cases differ`);
  process.exit(1);
}
console.log(`all ${cases.length} cases agree`);

// The signed chunk store through a caching proxy, as players meet it behind a CDN: nginx with
// proxy_cache stands for the CDN's edge between the launcher (skarnwold-invoke, one command as the
// page runs it) and the origin (scripts/patch-host, serving what skarnwold-publish store wrote with
// the operator's cache headers, the release document's cut to two seconds). Everything on
// loopback over HTTPS with a CA made here; the edge checks the origin's certificate as the
// launcher checks the edge's.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, run } from '../support/processes.mjs';
import { isDeepStrictEqual } from 'node:util';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const INVOKE = process.env.SKARNWOLD_CDN_INVOKE;
const PUBLISH = process.env.SKARNWOLD_CDN_PUBLISH;
const RELEASE_MAX_AGE_S = 2;
// What the edge sends each chunk at, per request: slow enough that a patch of the client below
// lasts several seconds whatever the launcher's parallelism.
const CHUNK_RATE = '32k';
const FILES = 24;
const FILE_SIZE = 128 * 1024;

const missing = [
  ['skarnwold-invoke (SKARNWOLD_CDN_INVOKE)', INVOKE],
  ['skarnwold-publish (SKARNWOLD_CDN_PUBLISH)', PUBLISH],
  ['nginx', existsSync('/usr/sbin/nginx')],
  ['minisign', existsSync('/usr/bin/minisign')],
].filter(([, present]) => !present);
const skip = missing.length ? `missing ${missing.map(([what]) => what).join(', ')} (scripts/deps installs them)` : false;

let work;
let origin;
let edge;
let game;
let launcherEnv;
let patchKey;
const releases = {};
const stops = [];

// Runs a program to its end without holding up the test's own waits.
function runAsync(program, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out, err }));
    child.stdin.end(options.input ?? '');
  });
}

// One command as the page runs it, through the edge: its answer, or its error text as a failure.
async function invoke(command) {
  const { code, out, err } = await runAsync(INVOKE, [command], { env: launcherEnv });
  assert.equal(code, 0, `${command} failed (${code}): ${out}\n${err.slice(-4000)}`);
  return JSON.parse(out);
}

async function publish(version) {
  const { code, out, err } = await runAsync(PUBLISH, ['store', releases[version].folder, origin.root, '--key', patchKey]);
  assert.equal(code, 0, `skarnwold-publish store: ${out}\n${err}`);
  assert.match(out, new RegExp(`^release ${version}:`));
}

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// A client of FILES files of incompressible bytes, each of a few chunks: path -> digest.
async function makeClient(folder) {
  const files = {};
  for (let i = 0; i < FILES; ++i) {
    const name = `data/part${String(i).padStart(2, '0')}.bin`;
    const bytes = randomBytes(FILE_SIZE);
    await mkdir(path.dirname(path.join(folder, name)), { recursive: true });
    await writeFile(path.join(folder, name), bytes);
    files[name] = sha256(bytes);
  }
  return files;
}

// Every file under the game folder: relative path -> digest.
async function gameFiles() {
  const files = {};
  for (const entry of await readdir(game, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    files[path.relative(game, file)] = sha256(await readFile(file));
  }
  return files;
}

// The edge's access log: one entry per answered request, with when it began and ended (Unix
// milliseconds, the clock Date.now() reads) and whether the edge's cache answered it.
async function edgeRequests() {
  const text = await readFile(path.join(edge.state, 'access.log'), 'utf8').catch(() => '');
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [msec, seconds, status, cache, uri] = line.split(' ');
      const end = Math.round(Number(msec) * 1000);
      return { start: end - Math.round(Number(seconds) * 1000), end, status: Number(status), cache, uri };
    });
}

async function until(condition, what, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// nginx with proxy_cache in front of the origin, honouring the origin's Cache-Control as a CDN
// does, and slowing the chunks it sends down to CHUNK_RATE a request.
async function startEdge(state, originPort, originState) {
  await mkdir(path.join(state, 'temp'), { recursive: true });
  const port = await freePort();
  const user = process.getuid() === 0 ? 'user root;' : '';
  await writeFile(
    path.join(state, 'nginx.conf'),
    `${user}
worker_processes 1;
pid ${state}/nginx.pid;
error_log ${state}/error.log warn;
events { worker_connections 256; }
http {
  log_format edge '$msec $request_time $status $upstream_cache_status $uri';
  access_log ${state}/access.log edge;
  client_body_temp_path ${state}/temp/body;
  proxy_temp_path ${state}/temp/proxy;
  fastcgi_temp_path ${state}/temp/fastcgi;
  uwsgi_temp_path ${state}/temp/uwsgi;
  scgi_temp_path ${state}/temp/scgi;
  proxy_cache_path ${state}/cache levels=1:2 keys_zone=edge:4m inactive=1h;
  map $uri $edge_rate { ~^/patch/store/chunks/ ${CHUNK_RATE}; default 0; }
  server {
    listen 127.0.0.1:${port} ssl;
    server_name localhost;
    ssl_certificate ${originState}/host.pem;
    ssl_certificate_key ${originState}/host.key;
    location / {
      proxy_pass https://127.0.0.1:${originPort};
      proxy_ssl_server_name on;
      proxy_ssl_name localhost;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate ${originState}/ca.pem;
      proxy_cache edge;
      proxy_cache_lock on;
      proxy_cache_revalidate on;
      limit_rate $edge_rate;
    }
  }
}
`,
  );
  run('nginx', ['-t', '-q', '-c', path.join(state, 'nginx.conf'), '-p', state]);
  run('nginx', ['-c', path.join(state, 'nginx.conf'), '-p', state]);
  return { state, base: `https://localhost:${port}/` };
}

function stopNginx(state) {
  const pid = Number(readFileSync(path.join(state, 'nginx.pid'), 'utf8').trim());
  process.kill(pid, 'SIGQUIT');
}

before(async () => {
  if (skip) return;
  work = await mkdtemp(path.join(tmpdir(), 'skarnwold-cdn-'));

  // The patch key pair, without a password: a protected key costs seconds of scrypt per publish.
  patchKey = path.join(work, 'patch.key');
  run('/usr/bin/minisign', ['-G', '-W', '-p', path.join(work, 'patch.pub'), '-s', patchKey]);
  const pubkey = Buffer.from(await readFile(path.join(work, 'patch.pub'))).toString('base64');

  for (const version of [1, 2]) {
    const folder = path.join(work, `client${version}`);
    releases[version] = { folder, files: await makeClient(folder) };
  }

  const root = path.join(work, 'origin');
  await mkdir(root);
  const originState = path.join(work, 'origin-host');
  const originBase = run(path.join(ROOT, 'scripts/patch-host'), ['start', root, originState], {
    env: { ...process.env, PATCH_HOST_RELEASE_MAX_AGE: String(RELEASE_MAX_AGE_S) },
  }).trim();
  stops.push(() => spawnSync(path.join(ROOT, 'scripts/patch-host'), ['stop', originState]));
  origin = { root };
  const edgeState = path.join(work, 'edge');
  stops.push(() => existsSync(path.join(edgeState, 'nginx.pid')) && stopNginx(edgeState));
  edge = await startEdge(edgeState, new URL(originBase).port, originState);

  // The player's game folder holds an older client: every file differs from both releases.
  const home = path.join(work, 'home');
  game = path.join(work, 'game');
  for (const name of Object.keys(releases[1].files)) {
    await mkdir(path.dirname(path.join(game, name)), { recursive: true });
    await writeFile(path.join(game, name), `the previous client's ${name}\n`);
  }
  await mkdir(path.join(home, '.local/share/skarnwold'), { recursive: true });
  await writeFile(path.join(home, '.local/share/skarnwold/eqdir.txt'), game);
  launcherEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: '',
    XDG_STATE_HOME: '',
    XDG_CACHE_HOME: '',
    SKARNWOLD_PLATFORM: 'linux',
    SKARNWOLD_PATCH_BASE_URL: edge.base,
    SKARNWOLD_PATCH_MIRRORS: '',
    SKARNWOLD_PATCH_PUBKEY: pubkey,
    SKARNWOLD_CA_BUNDLE: path.join(originState, 'ca.pem'),
  };
});

after(async () => {
  for (const stop of stops.reverse()) stop();
  if (work) await rm(work, { recursive: true, force: true });
});

test('a release published while a player patches through a CDN edge', { skip }, async (t) => {
  await publish(1);
  const first = Date.now();
  let published;

  await t.test('the player ends with one whole release, never a mix', async () => {
    let ended = false;
    const patching = invoke('apply_updates').finally(() => (ended = true));
    patching.catch(() => {});
    // The publish must land while the patch still fetches chunks: the edge sends each chunk at
    // CHUNK_RATE, so the patch lasts seconds, and the new release goes out once the first chunk
    // has reached the launcher. The edge's log then shows chunks asked for after the publish
    // ended, which the test requires, so a patch that finished early fails here rather than
    // passing without a publish in its middle.
    await until(
      async () => ended || (await edgeRequests()).some((request) => request.uri.startsWith('/patch/store/chunks/')),
      'the first chunk through the edge',
    );
    if (ended) assert.fail(`the patch ended before any chunk came through the edge: ${JSON.stringify(await patching)}`);
    // nginx's validators of a file (ETag, Last-Modified) count whole seconds, and both release
    // documents have the same length: published within one second, the edge's revalidation would
    // keep the first. An operator publishes minutes apart.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, first + 1100 - Date.now())));
    await publish(2);
    published = Date.now();
    await patching;

    const chunks = (await edgeRequests()).filter((request) => request.uri.startsWith('/patch/store/chunks/'));
    assert.ok(
      chunks.some((request) => request.start > published),
      `no chunk was asked for after the publish: the patch ended at ${Math.max(...chunks.map((request) => request.end))}, the publish at ${published}`,
    );
    const files = await gameFiles();
    const whole = [1, 2].filter((version) => isDeepStrictEqual(files, releases[version].files));
    assert.equal(whole.length, 1, `the game folder is neither release 1 nor release 2:\n${describe(files)}`);
  });

  await t.test("once the release document's cache time has passed, the edge offers the new release", async () => {
    const wait = published + RELEASE_MAX_AGE_S * 1000 + 500 - Date.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    const before = await gameFiles();
    const check = await invoke('check_for_updates');
    assert.equal(check.manifest_version, '2');
    const outdated = Object.keys(before).filter((name) => before[name] !== releases[2].files[name]);
    assert.deepEqual(check.files_to_update.map((file) => file.path).sort(), outdated.sort());
    // The edge did hold the release document: some request for it was answered from its cache, or
    // found the cached copy too old and asked the origin again.
    const documents = (await edgeRequests()).filter((request) => request.uri === '/patch/store/release.json');
    assert.ok(
      documents.some((request) => request.cache === 'HIT' || request.cache === 'EXPIRED' || request.cache === 'REVALIDATED'),
      JSON.stringify(documents),
    );

    await invoke('apply_updates');
    assert.deepEqual(await gameFiles(), releases[2].files);
  });
});

// Which release each file of the game folder matches.
function describe(files) {
  return Object.entries(files)
    .map(([name, digest]) => {
      const from = [1, 2].filter((version) => releases[version].files[name] === digest);
      return `${name}: ${from.length ? `release ${from.join(' and ')}` : 'neither'}`;
    })
    .join('\n');
}

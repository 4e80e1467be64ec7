'use strict';
// The local renderer: a loopback HTTP service that turns a composition into an MP4 with ffmpeg.
// Node built-ins only. README.md beside this file describes the protocol and the composition.
const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const TOKEN = process.env.RENDER_TOKEN || '';
const PORT = Number(process.env.PORT || 0);
const HOST = process.env.HOST || '127.0.0.1';
const DATA_DIR = process.env.DATA_DIR || path.join(process.cwd(), 'render-work');
const ALLOW_LOCAL = process.env.ALLOW_LOCAL_ASSETS === '1';
const JOB_TIMEOUT_MS = Math.max(1, Number(process.env.JOB_TIMEOUT_SECONDS || 900)) * 1000;
const FFMPEG = '/usr/bin/ffmpeg';
const MAX_BODY = 16 * 1024 * 1024;

const JOBS_DIR = path.join(DATA_DIR, 'jobs');
const CACHE_BYTES = Math.max(0, Number(process.env.PIECE_CACHE_MB || 1000)) * 1024 * 1024;
const jobs = new Map();

function bytesIn(p) {
  let st;
  try {
    st = fs.lstatSync(p);
  } catch {
    return 0;
  }
  if (!st.isDirectory()) return st.size;
  let total = 0;
  for (const name of fs.readdirSync(p)) total += bytesIn(path.join(p, name));
  return total;
}

// What stays in DATA_DIR between renders (what an older renderer kept there) is held within
// PIECE_CACHE_MB, the oldest entries going first; the running jobs' folders are not counted.
function trimDataDir() {
  try {
    const entries = fs.readdirSync(DATA_DIR)
      .filter((name) => name !== 'jobs')
      .map((name) => {
        const p = path.join(DATA_DIR, name);
        return { p, bytes: bytesIn(p), time: fs.lstatSync(p).mtimeMs };
      })
      .sort((a, b) => a.time - b.time);
    let total = entries.reduce((t, e) => t + e.bytes, 0);
    for (const e of entries) {
      if (total <= CACHE_BYTES) break;
      fs.rmSync(e.p, { recursive: true, force: true, maxRetries: 2 });
      total -= e.bytes;
    }
  } catch (e) {
    console.log(`data folder not trimmed: ${e.message}`);
  }
}

// A job's folder holds a copy of its inputs and its output, which the app keeps in the
// project's exports: it goes as soon as the job has ended.
function removeJobFolder(job) {
  job.file = null;
  try {
    fs.rmSync(path.join(JOBS_DIR, job.id), { recursive: true, force: true, maxRetries: 2 });
  } catch (e) {
    console.log(`job folder ${job.id} not removed: ${e.message}`);
  }
  trimDataDir();
}

function reply(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function authorised(req) {
  const given = Buffer.from(req.headers.authorization || '');
  const wanted = Buffer.from('Bearer ' + TOKEN);
  return TOKEN !== '' && given.length === wanted.length && crypto.timingSafeEqual(given, wanted);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
      } else parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function isLoopback(host) {
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
}

// The composition names assets; only the urls the job lists are fetched, never a file path.
function fetchAsset(url, dest) {
  return new Promise((resolve, reject) => {
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      return reject(new Error('bad asset url'));
    }
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return reject(new Error('bad asset url'));
    if (isLoopback(parsed.hostname) && !ALLOW_LOCAL) return reject(new Error('local assets are not allowed'));
    const client = parsed.protocol === 'https:' ? https : http;
    const req = client.get(parsed, (res) => {
      if (res.statusCode < 200 || res.statusCode > 299) {
        res.resume();
        return reject(new Error(`asset answered ${res.statusCode}`));
      }
      const out = fs.createWriteStream(dest);
      res.pipe(out);
      out.on('finish', resolve);
      out.on('error', reject);
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

function num(v, name) {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) throw new Error(`${name} must be a number of seconds`);
  return v;
}

function parseComposition(text, assets) {
  const c = JSON.parse(text);
  if (!c || !Array.isArray(c.clips) || c.clips.length === 0) throw new Error('the composition has no clips');
  const clips = c.clips.map((k) => {
    if (!assets.has(k.asset)) throw new Error(`unknown asset ${k.asset}`);
    const from = num(k.from, 'from');
    const to = num(k.to, 'to');
    if (to <= from) throw new Error('a clip ends before it starts');
    return { asset: k.asset, from, to };
  });
  const sounds = (Array.isArray(c.sounds) ? c.sounds : []).map((s) => {
    if (!assets.has(s.asset)) throw new Error(`unknown asset ${s.asset}`);
    return { asset: s.asset, at: num(s.at, 'at') };
  });
  return { clips, sounds };
}

function ffmpegArgs(plan, files, output, outFile) {
  const { width: W, height: H } = output;
  const args = ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-progress', 'pipe:1'];
  const filters = [];
  plan.clips.forEach((k, i) => {
    args.push('-ss', String(k.from), '-t', String(k.to - k.from), '-i', files.get(k.asset));
    filters.push(`[${i}:v]scale=${W}:${H}:force_original_aspect_ratio=decrease,pad=${W}:${H}:(ow-iw)/2:(oh-ih)/2,` +
      `setsar=1,fps=30,format=yuv420p[v${i}]`);
  });
  filters.push(plan.clips.map((_, i) => `[v${i}]`).join('') + `concat=n=${plan.clips.length}:v=1:a=0[vout]`);
  const maps = ['-map', '[vout]'];
  if (plan.sounds.length > 0) {
    plan.sounds.forEach((s, j) => {
      const input = plan.clips.length + j;
      args.push('-i', files.get(s.asset));
      const ms = Math.round(s.at * 1000);
      filters.push(`[${input}:a]adelay=${ms}:all=1[a${j}]`);
    });
    filters.push(plan.sounds.map((_, j) => `[a${j}]`).join('') + `amix=inputs=${plan.sounds.length}:normalize=0[aout]`);
    maps.push('-map', '[aout]', '-c:a', 'aac');
  }
  const total = plan.clips.reduce((t, k) => t + (k.to - k.from), 0);
  args.push('-filter_complex', filters.join(';'), ...maps, '-c:v', 'libx264', '-preset', 'veryfast',
    '-pix_fmt', 'yuv420p', '-r', '30', '-t', String(total), '-movflags', '+faststart', outFile);
  return { args, total };
}

function runFfmpeg(job, args, total) {
  return new Promise((resolve, reject) => {
    const child = spawn(FFMPEG, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let errText = '';
    let line = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), JOB_TIMEOUT_MS);
    child.stdout.on('data', (c) => {
      line += c.toString();
      let nl;
      while ((nl = line.indexOf('\n')) >= 0) {
        const [key, value] = line.slice(0, nl).split('=');
        line = line.slice(nl + 1);
        if (key === 'out_time_us' && total > 0) {
          const done = Number(value) / 1e6 / total;
          if (Number.isFinite(done)) job.progress = Math.min(0.95, 0.1 + 0.85 * Math.max(0, done));
        }
      }
    });
    child.stderr.on('data', (c) => { errText = (errText + c.toString()).slice(-4000); });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(errText.trim() || `ffmpeg ended with ${signal || code}`));
    });
  });
}

async function render(job, body) {
  const dir = path.join(JOBS_DIR, job.id);
  fs.mkdirSync(dir, { recursive: true });
  const files = new Map();
  body.assets.forEach((a, i) => {
    files.set(a.name, path.join(dir, `asset-${i}`));
  });
  const plan = parseComposition(body.composition, files);
  const used = new Set([...plan.clips.map((k) => k.asset), ...plan.sounds.map((s) => s.asset)]);
  let fetched = 0;
  for (const a of body.assets) {
    if (!used.has(a.name)) continue;
    await fetchAsset(a.url, files.get(a.name));
    fetched += 1;
    job.progress = 0.1 * (fetched / used.size);
  }
  const outFile = path.join(dir, 'out.mp4');
  const { args, total } = ffmpegArgs(plan, files, body.output, outFile);
  await runFfmpeg(job, args, total);
  job.file = outFile;
  job.result = { pieces: plan.clips.length, piecesMade: plan.clips.length };
  job.progress = 1;
  job.state = 'done';
}

function checkJob(body) {
  if (!body || body.kind !== 'video') throw new Error('kind must be "video"');
  if (typeof body.composition !== 'string') throw new Error('composition must be text');
  if (!Array.isArray(body.assets)) throw new Error('assets must be a list');
  for (const a of body.assets) if (!a || typeof a.name !== 'string' || typeof a.url !== 'string') throw new Error('bad asset');
  const o = body.output;
  if (!o || !Number.isInteger(o.width) || !Number.isInteger(o.height) || o.width < 16 || o.height < 16 ||
      o.width % 2 !== 0 || o.height % 2 !== 0) throw new Error('bad output size');
}

async function startJob(req, res) {
  let body;
  try {
    body = JSON.parse(await readBody(req));
    checkJob(body);
  } catch (e) {
    return reply(res, 400, { error: e.message });
  }
  const job = { id: crypto.randomUUID(), state: 'running', progress: 0, error: null, result: null, file: null };
  jobs.set(job.id, job);
  render(job, body).catch((e) => {
    job.state = 'failed';
    job.error = e.message;
    removeJobFolder(job);
  });
  reply(res, 202, { id: job.id });
}

function jobView(job) {
  return { id: job.id, state: job.state, progress: job.progress, error: job.error, result: job.result };
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://renderer');
  if (req.method === 'GET' && url.pathname === '/health') return reply(res, 200, { ok: true });
  if (!authorised(req)) return reply(res, 401, { error: 'unauthorised' });
  if (req.method === 'POST' && (url.pathname === '/jobs' || url.pathname === '/pieces')) return startJob(req, res);
  const m = /^\/jobs\/([0-9a-f-]{36})(\/result)?$/.exec(url.pathname);
  if (req.method === 'GET' && m) {
    const job = jobs.get(m[1]);
    if (!job) return reply(res, 404, { error: 'no such job' });
    if (!m[2]) return reply(res, 200, jobView(job));
    if (job.state !== 'done') return reply(res, 409, { error: 'the video is not ready' });
    if (!job.file) return reply(res, 410, { error: 'the video was already taken' });
    const size = fs.statSync(job.file).size;
    res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': size });
    // Sent once: the folder goes when the answer has ended, taken whole or not.
    res.on('close', () => removeJobFolder(job));
    return fs.createReadStream(job.file).pipe(res);
  }
  reply(res, 404, { error: 'not found' });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) reply(res, 500, { error: e.message });
    else res.destroy();
  });
});
// One renderer runs at a time: what is in the jobs folder now was left by one that was killed.
try {
  fs.rmSync(JOBS_DIR, { recursive: true, force: true, maxRetries: 2 });
} catch (e) {
  console.log(`old job folders not removed: ${e.message}`);
}
trimDataDir();
server.listen(PORT, HOST, () => console.log(`renderer listening on ${HOST}:${server.address().port}`));
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const job of jobs.values()) removeJobFolder(job);
    process.exit(0);
  });
}

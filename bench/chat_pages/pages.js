// Drives the chat-page benchmark: fills a data folder the engine made, serves it with
// `pellakin serve` and with the Node.js baseline, and times each page over one keep-alive
// connection.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const Database = require('better-sqlite3');

const ENGINE = process.argv[2];
const RUNS = Number(process.env.PELLAKIN_BENCH_RUNS || 300);
const WARM = 20;
const MESSAGES = 100000;
const TASKS = 1000;
const AGENT = 'bench-agent';

const env = { ...process.env };
delete env.CORVESSA_URL;
delete env.CORVESSA_RUNNER_TOKEN;

function fill(data) {
  const made = spawnSync(ENGINE, ['serve', 'agents', '--data-dir', data], { env, encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`the engine did not make the database: ${made.stdout}${made.stderr}`);
  const workspace = path.join(data, 'workspace');
  fs.mkdirSync(workspace, { recursive: true });
  const db = new Database(path.join(data, 'pellakin.sqlite3'));
  const now = Date.now();
  db.transaction(() => {
    db.prepare(`INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)
                VALUES (?, 'Bench', 'claude', ?, 0, 'idle', ?)`).run(AGENT, workspace, now);
    const message = db.prepare('INSERT INTO messages (agent_id, role, content, created_at) VALUES (?, ?, ?, ?)');
    const attachment = db.prepare(`INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at)
                                   VALUES (?, ?, ?, 'image/png', 2048, 'image', ?)`);
    for (let m = 0; m < MESSAGES; m++) {
      const id = message.run(AGENT, m % 2 ? 'assistant' : 'user',
                             `message ${m}: ` + 'lorem ipsum dolor sit amet '.repeat(6), now + m).lastInsertRowid;
      if (m % 5 === 0) attachment.run(AGENT, id, `shot-${m}.png`, now + m);
    }
    const task = db.prepare(`INSERT INTO tasks (agent_id, prompt, status, created_at, cost_usd, duration_ms,
                             input_tokens, output_tokens, queue_order) VALUES (?, ?, 'done', ?, 0.01, 1200, 100, 50, 0)`);
    for (let t = 0; t < TASKS; t++) task.run(AGENT, `task ${t}`, now + t);
  })();
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
}

function lines(child, pattern) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const m = text.match(pattern);
      if (m) resolve(m);
    });
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${text}`)));
  });
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function post(port, pathName, body, token) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const headers = { 'Content-Type': 'application/json', 'Content-Length': data.length };
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port, path: pathName, method: 'POST', agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function time(port, token, body) {
  const first = JSON.parse(await post(port, '/rpc', body, token));
  if (!first.ok) throw new Error(`${body.cmd}: ${first.error}`);
  for (let i = 0; i < WARM; i++) await post(port, '/rpc', body, token);
  const ms = [];
  for (let i = 0; i < RUNS; i++) {
    const start = process.hrtime.bigint();
    await post(port, '/rpc', body, token);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  ms.sort((a, b) => a - b);
  const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))];
  return { rows: first.result.length, p50: at(0.5), p99: at(0.99) };
}

async function main() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'pk-pages-'));
  const children = [];
  try {
    fill(data);
    const pair = spawnSync(ENGINE, ['serve', 'pair', '--data-dir', data], { env, encoding: 'utf8' });
    const code = (pair.stdout.match(/Pairing code: (\w{6})/) || [])[1];
    if (!code) throw new Error(`no pairing code: ${pair.stdout}${pair.stderr}`);
    const serve = spawn(ENGINE, ['serve', '--port', '0', '--data-dir', data], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(serve);
    const enginePort = Number((await lines(serve, /remote http:\/\/[^:\s]+:(\d+)/))[1]);
    const paired = JSON.parse(await post(enginePort, '/pair', { code, deviceName: 'bench' }));
    if (!paired.token) throw new Error(`pairing failed: ${JSON.stringify(paired)}`);
    const node = spawn(process.execPath, [path.join(__dirname, 'node_pages_server.js'), path.join(data, 'pellakin.sqlite3')],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(node);
    const nodePort = Number((await lines(node, /(\d+)\n/))[1]);

    const pages = [
      ['list_messages (200 of 100,000, attachments)', { cmd: 'list_messages', args: { agentId: AGENT } }],
      ['list_tasks (first page of 1,000)', { cmd: 'list_tasks', args: { agentId: AGENT } }],
    ];
    console.log(`load before: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}; ${RUNS} requests each`);
    console.log(`${'page'.padEnd(46)} ${'server'.padEnd(9)} ${'rows'.padStart(5)} ${'p50 ms'.padStart(9)} ${'p99 ms'.padStart(9)}`);
    for (const [name, body] of pages) {
      for (const [server, port, token] of [['pellakin', enginePort, paired.token], ['node', nodePort, null]]) {
        const r = await time(port, token, body);
        console.log(`${name.padEnd(46)} ${server.padEnd(9)} ${String(r.rows).padStart(5)} ${r.p50.toFixed(3).padStart(9)} ${r.p99.toFixed(3).padStart(9)}`);
      }
    }
  } finally {
    agent.destroy();
    for (const c of children) c.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 300));
    fs.rmSync(data, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});

// The baseline: the script a user would write instead. A minimal Node.js http server over the
// engine's own database file that, per POST /rpc, checks the bearer token against the paired
// devices (SHA-256, as the engine stores it) and reads what the command answers afresh:
// get_settings the settings rows, list_agents the agent rows. It checks no permission and
// writes no audit row, which the engine does on every call.
const http = require('http');
const crypto = require('crypto');
const Database = require('better-sqlite3');

const db = new Database(process.argv[2], { fileMustExist: true });
db.pragma('busy_timeout = 5000');
const device = db.prepare('SELECT id FROM remote_devices WHERE token_hash = ? AND revoked_at IS NULL');
const settings = db.prepare('SELECT key, value FROM settings').raw();
const agents = db.prepare('SELECT * FROM agents ORDER BY created_at, id');
const reads = {
  get_settings: () => Object.fromEntries(settings.all()),
  list_agents: () => agents.all(),
};
const send = (res, status, value) => {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
};

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const auth = req.headers.authorization || '';
    const token = auth.startsWith('Bearer ') ? auth.slice(7).trim() : '';
    const hash = crypto.createHash('sha256').update(token).digest('hex');
    if (!token || !device.get(hash)) return send(res, 401, { error: 'This device is not paired' });
    let call;
    try {
      call = JSON.parse(Buffer.concat(chunks).toString());
    } catch {
      return send(res, 400, { error: 'The request is not valid JSON' });
    }
    const read = reads[call && call.cmd];
    if (!read) return send(res, 200, { error: `Unknown command ${call && call.cmd}`, ok: false });
    send(res, 200, { ok: true, result: read() });
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

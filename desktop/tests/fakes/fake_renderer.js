'use strict';
// A scripted renderer for the render job's tests. Installed in place of the real script; its
// behaviour comes from mode.json in its working folder (the app clears the environment):
//   {"mode": "never_healthy" | "exit_at_start" | "fail_without_error" | "result_500" | "slow" |
//            "result_stalls" (the result's first megabyte, then nothing more),
//    "progress": [values reported while running]}
// It writes env.json (its environment) and requests.log (method and path of each request).
const http = require('node:http');
const fs = require('node:fs');

const spec = JSON.parse(fs.readFileSync('mode.json', 'utf8'));
fs.writeFileSync('env.json', JSON.stringify(process.env));
if (spec.mode === 'exit_at_start') process.exit(3);

let polls = 0;
const progress = spec.progress || [0.5];
const server = http.createServer((req, res) => {
  fs.appendFileSync('requests.log', `${req.method} ${req.url} ${req.headers.authorization || '-'}\n`);
  const json = (status, v) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(v));
  };
  if (req.url === '/health') {
    if (spec.mode === 'never_healthy') return json(503, { ok: false });
    return json(200, { ok: true });
  }
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.method === 'POST') {
      fs.writeFileSync(req.url === '/pieces' ? 'pieces.json' : 'job.json', body);
      if (req.url === '/pieces') return json(400, { error: 'no pieces here' });
      return json(202, { id: 'job-1' });
    }
    if (req.url === '/jobs/job-1') {
      if (polls < progress.length) return json(200, { state: 'running', progress: progress[polls++] });
      if (spec.mode === 'slow') return json(200, { state: 'running', progress: 0.1 });
      if (spec.mode === 'fail_without_error') return json(200, { state: 'failed' });
      return json(200, { state: 'done', progress: 1, result: { pieces: 3 } });
    }
    if (req.url === '/jobs/job-1/result') {
      if (spec.mode === 'result_500') return json(500, { error: 'disk full' });
      if (spec.mode === 'result_stalls') {
        res.writeHead(200, { 'Content-Type': 'video/mp4' });
        return res.write(Buffer.alloc(1 << 20));
      }
      res.writeHead(200, { 'Content-Type': 'video/mp4' });
      return res.end('not really a video');
    }
    json(404, { error: 'not found' });
  });
});
server.listen(Number(process.env.PORT), process.env.HOST);

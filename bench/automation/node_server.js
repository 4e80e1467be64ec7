// The baseline: a minimal Node.js http server answering GET /v1/agents and GET /v1/tasks/<id>
// with the bodies the engine gave, with the same headers and one request per connection.
const http = require('http');
const fs = require('fs');
const agents = fs.readFileSync(process.argv[2]);
const task = fs.readFileSync(process.argv[3]);
const server = http.createServer((req, res) => {
  const body = req.url.startsWith('/v1/tasks/') ? task : agents;
  res.writeHead(200, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    Connection: 'close',
  });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

'use strict';
// An MCP server for tests (Node.js, no dependencies): Streamable HTTP over
// HTTPS on 127.0.0.1, one endpoint "/mcp".
//
//   node mcp-fixture-server.cjs --cert <pem> --key <pem> --ready <file> [--journal <file>]
//
// Once listening it writes {"port": n} to the ready file. Every message it
// receives is appended to the journal file as one JSON line: {"method",
// "session", "tool"?} for JSON-RPC messages and {"method": "DELETE",
// "session"} when a client ends its session; arguments are not recorded.
//
// "initialize" opens a session (its id in the "Mcp-Session-Id" header);
// every other message must carry a session this server opened (400 without
// one, 404 for an unknown one). "tools/list" is answered as an event stream,
// everything else as JSON. Tools:
//   echo {...}      {content: [{type: "text", text: <arguments as JSON>}],
//                    structuredContent: {echo: <arguments>}}
//   add {a, b}      {content: [{type: "text", text: "<a + b>"}]}
//   fail            a tool error ({isError: true})
//   hang            never answered
// It ends on SIGTERM and when its parent process is gone.

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.cert || !args.key || !args.ready) process.exit(2);

const TOOLS = [
  { name: 'echo', description: 'Returns its arguments.', inputSchema: { type: 'object' } },
  {
    name: 'add',
    description: 'Adds two numbers.',
    inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } },
  },
  { name: 'fail', description: 'Always fails.', inputSchema: { type: 'object' } },
  { name: 'hang', description: 'Never answers.', inputSchema: { type: 'object' } },
];

const sessions = new Set();
const parentPid = process.ppid;

function record(entry) {
  if (args.journal) fs.appendFileSync(args.journal, JSON.stringify(entry) + '\n');
}

function json(response, status, body, headers = {}) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  response.end(text);
}

function toolResult(name, input) {
  switch (name) {
    case 'echo':
      return { content: [{ type: 'text', text: JSON.stringify(input) }], structuredContent: { echo: input } };
    case 'add':
      return { content: [{ type: 'text', text: String(Number(input.a) + Number(input.b)) }] };
    case 'fail':
      return { content: [{ type: 'text', text: 'This tool always fails.' }], isError: true };
    default:
      return null;
  }
}

function handle(request, response, body) {
  const session = request.headers['mcp-session-id'];
  if (request.method === 'DELETE') {
    record({ method: 'DELETE', session: session || '' });
    if (!session || !sessions.delete(session)) return json(response, 404, { error: 'unknown session' });
    response.writeHead(200);
    return response.end();
  }
  let message;
  try {
    message = JSON.parse(body);
  } catch {
    return json(response, 400, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
  }
  const name = message.params && typeof message.params.name === 'string' ? message.params.name : undefined;
  record({ method: message.method, session: session || '', ...(message.method === 'tools/call' ? { tool: name } : {}) });
  if (message.method === 'initialize') {
    const id = crypto.randomUUID();
    sessions.add(id);
    return json(
      response,
      200,
      {
        jsonrpc: '2.0',
        id: message.id,
        result: {
          protocolVersion: '2025-03-26',
          capabilities: { tools: {} },
          serverInfo: { name: 'fixture', version: '1.0.0' },
        },
      },
      { 'mcp-session-id': id },
    );
  }
  if (!session) return json(response, 400, { jsonrpc: '2.0', id: message.id ?? null, error: { code: -32600, message: 'No session' } });
  if (!sessions.has(session)) return json(response, 404, { jsonrpc: '2.0', id: message.id ?? null, error: { code: -32001, message: 'Unknown session' } });
  if (message.id === undefined) {
    response.writeHead(202);
    return response.end();
  }
  if (message.method === 'tools/list') {
    response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    response.write(': listing\n\n');
    response.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { tools: TOOLS } })}\n\n`);
    return undefined;
  }
  if (message.method === 'tools/call') {
    if (name === 'hang') return undefined;
    const input = message.params && message.params.arguments && typeof message.params.arguments === 'object' ? message.params.arguments : {};
    const result = toolResult(name, input);
    if (!result) return json(response, 200, { jsonrpc: '2.0', id: message.id, error: { code: -32602, message: 'Unknown tool' } });
    return json(response, 200, { jsonrpc: '2.0', id: message.id, result });
  }
  return json(response, 200, { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (request, response) => {
  if (request.url !== '/mcp') return json(response, 404, { error: 'not found' });
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => handle(request, response, Buffer.concat(chunks).toString('utf8')));
  return undefined;
});
server.keepAliveTimeout = 30000;

server.listen(0, '127.0.0.1', () => {
  const temp = `${args.ready}.tmp-${process.pid}`;
  fs.writeFileSync(temp, JSON.stringify({ port: server.address().port }));
  fs.renameSync(temp, args.ready);
});

process.on('SIGTERM', () => process.exit(0));
setInterval(() => {
  if (process.ppid !== parentPid) process.exit(0);
}, 200).unref();

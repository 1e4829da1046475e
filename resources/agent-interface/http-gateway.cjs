'use strict';
// Stand-in external agent gateway (Node.js 20, no dependencies).
//
// The real gateway is a separate product. This stand-in speaks the same
// protocol with the application:
//
//   - Its first line on standard input is the configuration
//     {directory, nativeSocket, socketPath, mcpSocketPath, sessionToken,
//      appVersion, pid, port}. It writes "connection.json" ({sessionToken,
//     socketPath, pid, port}) into `directory`, listens on `socketPath`
//     ("api.sock", mode 0600) and prints "ready".
//   - Each connection to "api.sock" carries one request line; the stand-in
//     adds the session token and relays it to `nativeSocket`, and relays the
//     reply line back. A client's own "token" is replaced.
//   - It exits when its standard input ends or on SIGTERM.
//
// Faults: the "gateway" member of the scenario file (see scenario.cjs).
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const scenario = require('./scenario.cjs');

let configuration = null;
let server = null;
let fault = {};
let buffered = '';

function shutdown(status) {
  if (server) server.close();
  process.exit(status);
}

function relay(client) {
  let line = '';
  client.setEncoding('utf8');
  client.on('data', (chunk) => {
    line += chunk;
    const end = line.indexOf('\n');
    if (end < 0) return;
    client.removeAllListeners('data');
    let request;
    try {
      request = JSON.parse(line.slice(0, end));
    } catch {
      client.end(JSON.stringify({ ok: false, error: { code: 'INVALID_REQUEST' } }) + '\n');
      return;
    }
    if (request && typeof request === 'object' && !Array.isArray(request)) {
      request.token = configuration.sessionToken;
    }
    const native = net.createConnection(configuration.nativeSocket);
    let reply = '';
    native.setEncoding('utf8');
    native.on('connect', () => native.write(JSON.stringify(request) + '\n'));
    native.on('data', (chunk) => { reply += chunk; });
    native.on('end', () => client.end(reply));
    native.on('error', () => client.destroy());
  });
  client.on('error', () => {});
}

function start(line) {
  configuration = JSON.parse(line);
  fault = scenario.read(configuration.directory).gateway || {};
  scenario.recordEnvironment(fault, configuration.directory, 'gateway');
  if (fault.ignoreSigterm) process.removeAllListeners('SIGTERM').on('SIGTERM', () => {});
  if (Number.isInteger(fault.exitAfterMs)) setTimeout(() => process.exit(3), fault.exitAfterMs);
  try { fs.unlinkSync(configuration.socketPath); } catch {}
  server = net.createServer(relay);
  server.listen(configuration.socketPath, () => {
    fs.chmodSync(configuration.socketPath, 0o600);
    const connection = {
      sessionToken: configuration.sessionToken,
      socketPath: configuration.socketPath,
      pid: process.pid,
      port: configuration.port,
    };
    fs.writeFileSync(path.join(configuration.directory, 'connection.json'), JSON.stringify(connection), { mode: 0o600 });
    if (!fault.neverReady) process.stdout.write('ready\n');
  });
}

process.on('SIGTERM', () => shutdown(0));
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  if (configuration) return;
  buffered += chunk;
  const end = buffered.indexOf('\n');
  if (end >= 0) start(buffered.slice(0, end));
});
process.stdin.on('end', () => { if (!fault.ignoreSigterm) shutdown(0); });

'use strict';
// Stand-in actions for the user's saved MCP servers: "mcp.connect",
// "mcp.status", "mcp.call" and "mcp.disconnect". The payload names a saved
// entry ({id, server: {id, name, url, status}, operationId?}, and for
// "mcp.call" the tool's {name, arguments}); live sessions are kept by the
// saved entry's id.
//
// A minimal MCP client over Streamable HTTP: every message is one JSON-RPC
// POST to the saved URL, the server's "Mcp-Session-Id" is sent back with
// every later message, an answer may come as JSON or as an event stream, and
// disconnecting ends the session with a DELETE. Connecting initializes the
// session and lists the tools; calling a tool on an entry that is not
// connected connects it first. A tool's result is returned as the server
// sent it.
//
// Nothing here is logged. Error messages never repeat the server's address,
// a tool's arguments or its result.
//
// Scenario member "mcp" (all optional):
//   "hosts": {"<name>": "<IPv4 address>"}  names looked up here instead of
//                                           in DNS (a test's server on
//                                           127.0.0.1 under a public name)
//   "caFile": "<path>"                      the certificate authorities trusted
//                                           instead of the system's
//   "journal": true                         record {action, id} of every
//                                           request (nothing else) in
//                                           "$HOME/sidecar-mcp.json"

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');

const PROTOCOL_VERSION = '2025-03-26';
const REQUEST_TIMEOUT_MS = 60000;
const MAX_RESPONSE_BYTES = 4 * 1024 * 1024;

module.exports = function mcpActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  // Saved id -> {url, sessionId, tools}; pending connects by saved id.
  const sessions = new Map();
  const connecting = new Map();
  // TLS connections are kept open between messages, as a real client would.
  const agent = new https.Agent({ keepAlive: true, maxSockets: 16 });
  let caCache = { file: '', bytes: null };

  const settings = () => sidecar.setting('mcp');
  const record = sidecar.journal('sidecar-mcp.json', ['requests'], () => settings().journal === true);

  function note(action, id) {
    record('requests', { action, id });
  }

  function savedServer(payload) {
    const id = payload.id;
    const server = payload.server;
    if (typeof id !== 'string' || !isObject(server) || server.id !== id || typeof server.url !== 'string') {
      throw new SidecarError('MCP_SERVER_INVALID', 'Choose a saved MCP server.');
    }
    if (server.url === 'quelt://local') {
      throw new SidecarError('MCP_SERVER_UNSUPPORTED', 'Quelt is reached through its own browser tool.');
    }
    let url;
    try {
      url = new URL(server.url);
    } catch {
      url = null;
    }
    if (!url || url.protocol !== 'https:') throw new SidecarError('MCP_SERVER_INVALID', 'Choose a saved MCP server.');
    return { id, url };
  }

  function lookupFor(hostname) {
    const hosts = settings().hosts;
    const mapped = isObject(hosts) && typeof hosts[hostname] === 'string' ? hosts[hostname] : null;
    if (!mapped) return undefined;
    return (name, options, callback) => {
      if (options && options.all) callback(null, [{ address: mapped, family: 4 }]);
      else callback(null, mapped, 4);
    };
  }

  function trustedAuthorities() {
    const file = typeof settings().caFile === 'string' ? settings().caFile : '';
    if (!file) return undefined;
    if (caCache.file !== file) caCache = { file, bytes: fs.readFileSync(file) };
    return caCache.bytes;
  }

  function unreachable() {
    return new SidecarError('MCP_SERVER_UNREACHABLE', 'The MCP server could not be reached.');
  }

  function invalidResponse() {
    return new SidecarError('MCP_SERVER_RESPONSE_INVALID', 'The MCP server sent an invalid response.');
  }

  // The JSON-RPC message with `id` from an event stream's "data:" lines.
  function fromEventStream(text, id) {
    for (const event of text.split(/\r?\n\r?\n/)) {
      const data = event
        .split(/\r?\n/)
        .filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(5).replace(/^ /, ''))
        .join('\n');
      if (!data) continue;
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        continue;
      }
      if (isObject(message) && message.id === id) return message;
    }
    return undefined;
  }

  // One HTTP exchange with the server: resolves {status, headers, text}.
  function exchange(url, method, headers, body) {
    return new Promise((resolve, reject) => {
      let request;
      try {
        request = https.request(url, {
          method,
          agent,
          headers,
          ca: trustedAuthorities(),
          lookup: lookupFor(url.hostname),
        });
      } catch {
        reject(unreachable());
        return;
      }
      request.setTimeout(REQUEST_TIMEOUT_MS, () => request.destroy(new Error('timeout')));
      request.on('error', () => reject(unreachable()));
      request.on('response', (response) => {
        const chunks = [];
        let size = 0;
        response.on('data', (chunk) => {
          size += chunk.length;
          if (size > MAX_RESPONSE_BYTES) {
            request.destroy();
            reject(new SidecarError('MCP_SERVER_RESPONSE_LIMIT', 'The MCP server response is too large.'));
            return;
          }
          chunks.push(chunk);
        });
        response.on('error', () => reject(unreachable()));
        response.on('end', () =>
          resolve({ status: response.statusCode, headers: response.headers, text: Buffer.concat(chunks).toString('utf8') }),
        );
      });
      request.end(body);
    });
  }

  // Sends one JSON-RPC message; resolves the result of a request (with
  // `answer` the whole exchange), nothing for a notification.
  async function send(session, message, answer = false) {
    const body = JSON.stringify(message);
    const headers = {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'content-length': Buffer.byteLength(body),
    };
    if (session.sessionId) {
      headers['mcp-session-id'] = session.sessionId;
      headers['mcp-protocol-version'] = session.protocolVersion;
    }
    const reply = await exchange(session.url, 'POST', headers, body);
    if (message.id === undefined) {
      if (reply.status < 200 || reply.status >= 300) throw new SidecarError('MCP_SERVER_FAILED', 'The MCP server refused the request.');
      return undefined;
    }
    if (reply.status === 404 && session.sessionId) {
      throw new SidecarError('MCP_SESSION_EXPIRED', 'The MCP session ended. Connect again.');
    }
    if (reply.status < 200 || reply.status >= 300) {
      throw new SidecarError('MCP_SERVER_FAILED', 'The MCP server refused the request.');
    }
    const type = String(reply.headers['content-type'] || '').toLowerCase();
    let parsed;
    if (type.startsWith('text/event-stream')) {
      parsed = fromEventStream(reply.text, message.id);
    } else {
      try {
        parsed = JSON.parse(reply.text);
      } catch {
        parsed = undefined;
      }
    }
    if (!isObject(parsed) || parsed.id !== message.id) throw invalidResponse();
    if (isObject(parsed.error)) {
      const code = Number.isInteger(parsed.error.code) ? parsed.error.code : 0;
      throw new SidecarError('MCP_REQUEST_FAILED', `The MCP server refused the request (${code}).`);
    }
    if (!('result' in parsed)) throw invalidResponse();
    return answer ? { result: parsed.result, headers: reply.headers } : parsed.result;
  }

  function nextId() {
    return crypto.randomUUID();
  }

  async function open(id, url) {
    const session = { url, sessionId: '', protocolVersion: PROTOCOL_VERSION, tools: [] };
    const initialized = await send(
      session,
      {
        jsonrpc: '2.0',
        id: nextId(),
        method: 'initialize',
        params: {
          protocolVersion: PROTOCOL_VERSION,
          capabilities: {},
          clientInfo: { name: 'velmora-desktop-agent', version: '1' },
        },
      },
      true,
    );
    const sessionHeader = initialized.headers['mcp-session-id'];
    session.sessionId = typeof sessionHeader === 'string' ? sessionHeader : '';
    if (isObject(initialized.result) && typeof initialized.result.protocolVersion === 'string') {
      session.protocolVersion = initialized.result.protocolVersion;
    }
    session.serverInfo = isObject(initialized.result) && isObject(initialized.result.serverInfo) ? initialized.result.serverInfo : {};
    await send(session, { jsonrpc: '2.0', method: 'notifications/initialized' });
    const listed = await send(session, { jsonrpc: '2.0', id: nextId(), method: 'tools/list', params: {} });
    session.tools = isObject(listed) && Array.isArray(listed.tools) ? listed.tools : [];
    sessions.set(id, session);
    return session;
  }

  // The live session of a saved entry, connecting when there is none (or
  // when the entry now names another address).
  function connected(id, url) {
    const live = sessions.get(id);
    if (live && live.url.href === url.href) return Promise.resolve(live);
    if (connecting.has(id)) return connecting.get(id);
    const pending = open(id, url).finally(() => connecting.delete(id));
    connecting.set(id, pending);
    return pending;
  }

  function describe(id, session) {
    if (!session) return { id, status: 'disconnected', tools: [] };
    return {
      id,
      status: 'connected',
      serverInfo: session.serverInfo,
      tools: session.tools.filter(isObject).map((tool) => ({
        name: tool.name,
        description: typeof tool.description === 'string' ? tool.description : '',
      })),
    };
  }

  async function close(id) {
    const session = sessions.get(id);
    sessions.delete(id);
    if (!session || !session.sessionId) return;
    try {
      await exchange(session.url, 'DELETE', { 'mcp-session-id': session.sessionId, 'mcp-protocol-version': session.protocolVersion });
    } catch {
      // The session is forgotten here whatever the server says.
    }
  }

  return {
    'mcp.connect': async (payload) => {
      const { id, url } = savedServer(payload);
      note('mcp.connect', id);
      return describe(id, await connected(id, url));
    },
    'mcp.status': (payload) => {
      const { id } = savedServer(payload);
      note('mcp.status', id);
      return describe(id, sessions.get(id));
    },
    'mcp.call': async (payload) => {
      const { id, url } = savedServer(payload);
      note('mcp.call', id);
      if (typeof payload.name !== 'string' || !isObject(payload.arguments)) {
        throw new SidecarError('MCP_INPUT_INVALID', 'Provide tool arguments as an object.');
      }
      const session = await connected(id, url);
      return send(session, {
        jsonrpc: '2.0',
        id: nextId(),
        method: 'tools/call',
        params: { name: payload.name, arguments: payload.arguments },
      });
    },
    // Also sent after an entry was edited or removed, with {id} only.
    'mcp.disconnect': async (payload) => {
      if (typeof payload.id !== 'string') throw new SidecarError('MCP_SERVER_INVALID', 'Choose a saved MCP server.');
      note('mcp.disconnect', payload.id);
      await close(payload.id);
      return { id: payload.id, status: 'disconnected' };
    },
  };
};

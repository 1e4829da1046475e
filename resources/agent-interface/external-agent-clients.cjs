'use strict';
// Stand-in client set-up script (Node.js 20, no dependencies).
//
// The real script edits each external agent client's own configuration. This
// stand-in keeps which clients are connected in "standin-clients.json" in the
// interface's support folder and answers as the real one does:
//
//   request (standard input): {supportDirectory, launcherPath, action,
//     validationNamespace?, id?}; action is "status", "connectClient",
//     "disconnectClient" or "repairClient".
//   answer (standard output): {ok: true, clients: [9 records of {id, name,
//     installed, state, restartToApply}], genericMcpJson}, or
//     {ok: false, error: {code}}.
//
// Faults: the "clients" member of the scenario file (see scenario.cjs).
const fs = require('node:fs');
const path = require('node:path');
const scenario = require('./scenario.cjs');

const CLIENTS = [
  ['claude-code', 'Claude Code'], ['codex', 'Codex'], ['cursor', 'Cursor'],
  ['claude-desktop', 'Claude Desktop'], ['vscode', 'VS Code'], ['windsurf', 'Windsurf'],
  ['gemini', 'Gemini CLI'], ['antigravity', 'Antigravity'], ['pi', 'Pi'],
];

scenario.readRequest((request) => {
  if (!request || typeof request.supportDirectory !== 'string') {
    scenario.answer({}, { ok: false, error: { code: 'INVALID_REQUEST' } });
    return;
  }
  const support = path.join(request.supportDirectory, 'agent-interface');
  const fault = scenario.read(support).clients;
  scenario.recordEnvironment(fault, support, 'clients');
  const stateFile = path.join(support, 'standin-clients.json');
  let connected = [];
  try { connected = JSON.parse(fs.readFileSync(stateFile, 'utf8')); } catch {}
  if (!Array.isArray(connected)) connected = [];

  if (request.action !== 'status') {
    if (!CLIENTS.some(([id]) => id === request.id)) {
      scenario.answer(fault, { ok: false, error: { code: 'UNKNOWN_CLIENT' } });
      return;
    }
    connected = connected.filter((id) => id !== request.id);
    if (request.action !== 'disconnectClient') connected.push(request.id);
    fs.mkdirSync(support, { recursive: true, mode: 0o700 });
    fs.writeFileSync(stateFile, JSON.stringify(connected), { mode: 0o600 });
  }
  const clients = CLIENTS.map(([id, name]) => ({
    id,
    name,
    installed: true,
    state: connected.includes(id) ? 'connected' : 'disconnected',
    restartToApply: request.action !== 'status' && request.id === id,
  }));
  const genericMcpJson = JSON.stringify({ mcpServers: { velmora: { command: request.launcherPath, args: [] } } }, null, 2);
  scenario.answer(fault, { ok: true, clients, genericMcpJson });
});

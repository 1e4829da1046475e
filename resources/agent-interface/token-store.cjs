'use strict';
// Stand-in local API key script (Node.js 20, no dependencies).
//
// The real script keeps the user's local API keys. This stand-in keeps them
// in "standin-keys.json" in the support folder:
//
//   request (standard input): {directory, action, userId, name?, id?}; action
//     is "list", "create" or "revoke".
//   answer (standard output): {ok: true, keys: [{id, name, userId}]}, with
//     "key": {id, name, secret} for "create"; or {ok: false, error: {code}}.
//
// Faults: the "keys" member of the scenario file (see scenario.cjs).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const scenario = require('./scenario.cjs');

scenario.readRequest((request) => {
  if (!request || typeof request.directory !== 'string' || typeof request.userId !== 'string') {
    scenario.answer({}, { ok: false, error: { code: 'keysActionFailed' } });
    return;
  }
  const fault = scenario.read(request.directory).keys;
  scenario.recordEnvironment(fault, request.directory, 'keys');
  const stateFile = path.join(request.directory, 'standin-keys.json');
  let keys = [];
  try { keys = JSON.parse(fs.readFileSync(stateFile, 'utf8')); } catch {}
  if (!Array.isArray(keys)) keys = [];
  let created = null;
  if (request.action === 'create') {
    created = { id: crypto.randomUUID(), name: request.name || 'Local key', secret: 'vk_' + crypto.randomBytes(16).toString('hex') };
    keys.push({ id: created.id, name: created.name, userId: request.userId });
  } else if (request.action === 'revoke') {
    keys = keys.filter((key) => !(key.id === request.id && key.userId === request.userId));
  } else if (request.action !== 'list') {
    scenario.answer(fault, { ok: false, error: { code: 'keysActionFailed' } });
    return;
  }
  fs.writeFileSync(stateFile, JSON.stringify(keys), { mode: 0o600 });
  const result = { ok: true, keys: keys.filter((key) => key.userId === request.userId) };
  if (created) result.key = created;
  scenario.answer(fault, result);
});

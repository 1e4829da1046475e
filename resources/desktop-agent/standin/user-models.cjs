'use strict';
// Stand-in actions for the user's own OpenAI-compatible model connections
// ("user models"). The application owns the keys and hands them over; this
// sidecar owns the connection records:
//
//   user-model.put          writes the record (the payload without its key
//                           members) to "$HOME/desktop-agent/owner-openai-
//                           compatible[-<lower-case uuid>].json", mode 0600
//   user-model.rename       rewrites the saved record with the payload's
//                           other members (the binding members stay)
//   user-model.delete       removes the record
//   user-model.unavailable  notes a record announced to a new generation
//   user-model.hydrate      keeps the key handed over for a connection, for
//                           this generation only
//   user-model.test         "tests" a connection with the key of the request
//                           ("token" or "apiKey", present in any form) or
//                           else the one handed over
//
// No key is ever written anywhere: the journal "$HOME/sidecar-user-models.json"
// (0600) records, per action, the connection, its credential reference and
// the SHA-256 of any key handed to this sidecar, so tests can tell which key
// arrived.
//
// Faults: besides the core's members, an "actions" entry may carry
//   "refuse": {"code": c, "message": m}
// to refuse the request before anything is written or kept.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const OWNER_FILE = 'owner-openai-compatible.json';
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const KEY_MEMBERS = ['token', 'apiKey'];

module.exports = function userModelActions(sidecar) {
  const { SidecarError, isObject, home, writePrivateFile } = sidecar;
  const folder = path.join(home, 'desktop-agent');
  const note = sidecar.journal('sidecar-user-models.json', ['announced', 'hydrated', 'puts', 'renames', 'tests', 'deleted']);
  // connectionId -> {generation, sha256} of the key handed over.
  const keys = new Map();

  function sha256(text) {
    return crypto.createHash('sha256').update(String(text), 'utf8').digest('hex');
  }

  function refuseIfAsked(call) {
    const refuse = call.fault && isObject(call.fault.refuse) ? call.fault.refuse : null;
    if (refuse) {
      throw new SidecarError(String(refuse.code || 'USER_MODEL_REFUSED'), String(refuse.message || 'Refused.'));
    }
  }

  function connectionIdOf(payload) {
    const id = payload.connectionId === undefined ? 'owner' : payload.connectionId;
    if (id !== 'owner' && !(typeof id === 'string' && UUID.test(id))) {
      throw new SidecarError('INVALID_REQUEST', 'Invalid connection identity.');
    }
    return id;
  }

  function recordPath(id) {
    return path.join(folder, id === 'owner' ? OWNER_FILE : `owner-openai-compatible-${id.toLowerCase()}.json`);
  }

  function readRecord(id) {
    try {
      const parsed = JSON.parse(fs.readFileSync(recordPath(id), 'utf8'));
      return isObject(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }

  function withoutKeys(payload) {
    const copy = { ...payload };
    for (const member of KEY_MEMBERS) delete copy[member];
    return copy;
  }

  function keyOf(payload) {
    if (typeof payload.token === 'string' && payload.token !== '') return payload.token;
    if (typeof payload.apiKey === 'string') return payload.apiKey;
    return '';
  }

  return {
    'user-model.put': (payload, call) => {
      refuseIfAsked(call);
      const id = connectionIdOf(payload);
      const key = keyOf(payload);
      if (key === '') throw new SidecarError('USER_MODEL_KEY_REQUIRED', 'A key is required.');
      if (typeof payload.credentialRef !== 'string') {
        throw new SidecarError('INVALID_REQUEST', 'The credential reference is missing.');
      }
      const record = { ...withoutKeys(payload), connectionId: id };
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      writePrivateFile(recordPath(id), JSON.stringify(record));
      note('puts', {
        connectionId: id,
        credentialRef: record.credentialRef,
        credentialStorage: record.credentialStorage,
        tokenSha256: sha256(key),
      });
      return { saved: true, connection: record };
    },
    'user-model.rename': (payload, call) => {
      refuseIfAsked(call);
      const id = connectionIdOf(payload);
      const saved = readRecord(id);
      if (!saved) throw new SidecarError('USER_MODEL_NOT_FOUND', 'The connection is not saved.');
      const record = { ...saved };
      for (const [name, value] of Object.entries(withoutKeys(payload))) {
        if (!['connectionId', 'credentialRef', 'credentialStorage'].includes(name)) record[name] = value;
      }
      writePrivateFile(recordPath(id), JSON.stringify(record));
      note('renames', { connectionId: id, credentialRef: record.credentialRef });
      return { saved: true, connection: record };
    },
    'user-model.delete': (payload, call) => {
      refuseIfAsked(call);
      const id = connectionIdOf(payload);
      let existed = true;
      try {
        fs.unlinkSync(recordPath(id));
      } catch {
        existed = false;
      }
      keys.delete(id);
      note('deleted', { connectionId: id, existed });
      return { deleted: existed, connectionId: id };
    },
    'user-model.unavailable': (payload, call) => {
      refuseIfAsked(call);
      const id = connectionIdOf(payload);
      keys.delete(id);
      note('announced', { connectionId: id, credentialRef: payload.credentialRef, generation: sidecar.generation });
      return { announced: true, connectionId: id };
    },
    'user-model.hydrate': (payload, call) => {
      refuseIfAsked(call);
      const id = connectionIdOf(payload);
      if (typeof payload.token !== 'string' || payload.token === '') {
        throw new SidecarError('USER_MODEL_KEY_REQUIRED', 'A key is required.');
      }
      const digest = sha256(payload.token);
      keys.set(id, { generation: sidecar.generation, sha256: digest });
      note('hydrated', {
        connectionId: id,
        credentialRef: payload.credentialRef,
        baseUrl: payload.baseUrl,
        generation: sidecar.generation,
        tokenSha256: digest,
      });
      return { hydrated: true, connectionId: id };
    },
    'user-model.test': (payload, call) => {
      refuseIfAsked(call);
      const id = connectionIdOf(payload);
      let source = 'request';
      let digest;
      if ('token' in payload || 'apiKey' in payload) {
        digest = sha256(keyOf(payload));
      } else {
        const held = keys.get(id);
        if (!held || held.generation !== sidecar.generation) {
          throw new SidecarError('USER_MODEL_KEY_MISSING', 'No key was handed over for this connection.');
        }
        source = 'hydrated';
        digest = held.sha256;
      }
      note('tests', { connectionId: id, keySource: source, tokenSha256: digest });
      return { reachable: true, connectionId: id, keySource: source };
    },
  };
};

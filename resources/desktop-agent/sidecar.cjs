'use strict';
// Stand-in desktop agent sidecar (Node.js 20, no dependencies): the core.
//
// The real sidecar is a separate product. This stand-in speaks the same
// protocol so that the application can start, supervise and use a sidecar:
//
//   - It listens on the unix socket named by VELMORA_DESKTOP_IPC_SOCKET
//     (mode 0600). Each connection carries one request line
//     {id, token, generation, action, payload} and gets one reply line
//     {id, ok: true, result} or {id, ok: false, error: {code, message}};
//     then the connection is closed.
//   - It refuses a request without the token of VELMORA_DESKTOP_IPC_TOKEN,
//     and one whose generation is not its current generation (which starts
//     at VELMORA_DESKTOP_GENERATION and moves only through
//     "authority.rotate").
//   - It exits on SIGTERM (status 0) and as soon as the process
//     VELMORA_DESKTOP_PARENT_PID is no longer its parent (unless a test's
//     scenario turns that check off).
//
// This file is only the core: the socket, the token and generation checks,
// the scenario file, fault injection and dispatch by action name. The actions
// themselves live in one module per action family in ./standin/ (runtime.cjs:
// health and descriptors; authority.cjs: generation rotation; runs.cjs: a
// trivial deterministic agent and run admission). A subsystem that needs
// stand-in actions adds its own module there and leaves this file alone.
//
// Action modules
// Every ./standin/*.cjs file is loaded at start, in name order. A module
// exports one function that receives the shared `sidecar` object and returns
// its actions as {"<action name>": handler}:
//
//   module.exports = function myActions(sidecar) {
//     const state = ...;                  // the module's own state
//     return {
//       'thing.do': (payload, call) => ({ done: true }),
//     };
//   };
//
// Two modules may not register the same action name (the stand-in refuses to
// start). A handler gets the request's payload (always an object) and `call`
// = {id, action, fault}, and returns the reply's result (or a promise of it,
// for actions that wait on something, such as a network request), or throws
// (rejects with) `new sidecar.SidecarError(code, message)` for an {ok: false}
// reply (any other exception becomes SIDECAR_FAILED). The `sidecar` object
// holds:
//
//   env, home, sessionId          the process environment, HOME, session id
//   generation                    the current generation (assignable)
//   SidecarError, isObject        the error type and a plain-object test
//   scenario()                    the current scenario file's object ({} when
//                                 there is none), re-read when it changed
//   onRequest(listener)           listener(action, payload) is called for
//                                 every request that passed the token,
//                                 generation and payload checks, before its
//                                 handler runs (whatever the action); what it
//                                 throws is ignored
//   writePrivateFile(file, text)  replaces `file` with `text` (mode 0600)
//                                 through a temporary file and a rename, so
//                                 a reader never sees half of it (journals,
//                                 records)
//   setting(name)                 the scenario's member `name` when it is an
//                                 object, else {} (a module's own settings)
//   journal(file, lists, enabled) a test's record of what a module received:
//                                 returns note(list, entry), which appends
//                                 `entry` to one of the named lists and
//                                 rewrites "$HOME/<file>" ({list: [entry,
//                                 ...], ...}) through writePrivateFile; with
//                                 `enabled`, only while enabled() is true
//
// Faults for a module's actions: `call.fault` is the scenario's "actions"
// entry chosen for this request (the action's own entry, else "*"), already
// counted against its "times", or null. The core applies the common members
// below (delayMs, result, reply, omitResult, fault) to every action; a module
// may give its actions further members of their own in the same entry and
// read them from `call.fault` (document them in the module's header). Other
// top-level scenario members a module needs are read through
// `sidecar.scenario()`.
//
// Fault scenarios (tests)
// The application gives this program an exact environment whose HOME is the
// application's private Application Support folder. A test steers the
// stand-in through the JSON file "$HOME/sidecar-scenario.json", which is read
// at start and again whenever it changes. Every member is optional:
//
//   "startup": {"fault": "crash" | "exit", "afterMs": n, "status": n}
//        crash (SIGKILL to itself) or exit with a status, n ms after start
//        (0: before listening).
//   "sigterm": {"ignore": true} | {"exitStatus": n}
//        ignore SIGTERM, or exit with status n on it.
//   "parentCheck": false
//        never look whether the parent is still there (read at start), as a
//        sidecar that does not would: only the application can then make
//        sure the stand-in does not outlive it.
//   "recordEnvironment": true
//        write "$HOME/sidecar-environment.json" (0600) at start with the
//        environment (the IPC token, provider keys and every other key- or
//        token-carrying variable redacted), arguments, working folder and
//        open descriptors seen.
//   "actions": {"<action>" or "*": {
//        "times": n            apply to the first n matching requests only
//        "delayMs": n          answer after n ms
//        "result": value       answer ok with this result
//        "reply": {...}        members that replace those of the reply
//                              envelope (e.g. {"ok": "true"})
//        "omitResult": true    leave "result" out of the reply
//        "fault": "wrong-id" | "stale-id" | "no-newline" | "close" |
//                 "malformed" | "not-object" | "oversized" |
//                 "trailing-bytes" | "crash" | "exit"
//        "lineBytes": n        length of the "oversized" reply line
//                              without its line feed (default 2097152)
//        "status": n           exit status for "exit"
//   }}

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const MAX_REQUEST_BYTES = 1048576;
const PARENT_CHECK_MS = 200;
const CONNECTION_IDLE_MS = 30000;

const env = process.env;
const socketPath = env.VELMORA_DESKTOP_IPC_SOCKET || '';
const ipcToken = Buffer.from(env.VELMORA_DESKTOP_IPC_TOKEN || '', 'utf8');
const sessionId = env.VELMORA_DESKTOP_SESSION_ID || '';
const parentPid = Number.parseInt(env.VELMORA_DESKTOP_PARENT_PID || '', 10);
let generation = Number.parseInt(env.VELMORA_DESKTOP_GENERATION || '', 10);
const home = env.HOME || '';

if (!socketPath || ipcToken.length === 0 || !Number.isInteger(parentPid) || !Number.isInteger(generation)) {
  process.exit(2);
}

// ---------------------------------------------------------------------------
// Scenario

const scenarioPath = home ? path.join(home, 'sidecar-scenario.json') : '';
let scenario = {};
let scenarioStamp = '';
const faultCounts = new Map();

function currentScenario() {
  if (!scenarioPath) return scenario;
  let st;
  try {
    st = fs.statSync(scenarioPath, { throwIfNoEntry: false });
  } catch {
    st = undefined;
  }
  const stamp = st ? `${st.ino}:${st.size}:${st.mtimeMs}` : '';
  if (stamp !== scenarioStamp) {
    scenarioStamp = stamp;
    scenario = {};
    if (st) {
      try {
        const parsed = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'));
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) scenario = parsed;
      } catch {
        scenario = {};
      }
    }
  }
  return scenario;
}

function actionFault(action) {
  const actions = currentScenario().actions;
  if (!actions || typeof actions !== 'object') return null;
  const key = Object.prototype.hasOwnProperty.call(actions, action) ? action : '*';
  const fault = actions[key];
  if (!fault || typeof fault !== 'object') return null;
  if (Number.isInteger(fault.times)) {
    const used = faultCounts.get(key) || 0;
    if (used >= fault.times) return null;
    faultCounts.set(key, used + 1);
  }
  return fault;
}

function crashNow() {
  process.kill(process.pid, 'SIGKILL');
}

// ---------------------------------------------------------------------------
// Actions

class SidecarError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function writePrivateFile(target, text) {
  const temp = `${target}.tmp-${process.pid}`;
  fs.writeFileSync(temp, text, { mode: 0o600 });
  fs.renameSync(temp, target);
}

function setting(name) {
  const value = currentScenario()[name];
  return isObject(value) ? value : {};
}

function journal(file, lists, enabled) {
  const target = path.join(home, file);
  const recorded = Object.fromEntries(lists.map((list) => [list, []]));
  return function note(list, entry) {
    if (enabled && !enabled()) return;
    recorded[list].push(entry);
    writePrivateFile(target, JSON.stringify(recorded));
  };
}

const requestListeners = [];

// What every action module sees (see "Action modules" above).
const sidecar = {
  env,
  home,
  sessionId,
  get generation() {
    return generation;
  },
  set generation(value) {
    generation = value;
  },
  SidecarError,
  isObject,
  scenario: currentScenario,
  onRequest(listener) {
    requestListeners.push(listener);
  },
  writePrivateFile,
  setting,
  journal,
};

function loadActions() {
  const folder = path.join(__dirname, 'standin');
  const all = Object.create(null);
  for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.cjs')).sort()) {
    const actions = require(path.join(folder, name))(sidecar);
    for (const action of Object.keys(actions)) {
      if (action in all) throw new Error(`standin/${name}: the action "${action}" is registered twice`);
      all[action] = actions[action];
    }
  }
  return all;
}

const handlers = loadActions();

// ---------------------------------------------------------------------------
// Protocol

let lastAnsweredId = null;

function tokenMatches(value) {
  if (typeof value !== 'string') return false;
  const given = Buffer.from(value, 'utf8');
  return given.length === ipcToken.length && crypto.timingSafeEqual(given, ipcToken);
}

function failure(id, code, message) {
  return { id, ok: false, error: { code, message } };
}

// The value of one request line; undefined (which no JSON text gives) when
// the line is not JSON.
function parseRequest(line) {
  try {
    return JSON.parse(line);
  } catch {
    return undefined;
  }
}

// Returns the reply envelope for one parsed request line; `fault` is the
// scenario entry chosen for its action (or null), handed to the handler.
function answer(request, fault) {
  if (request === undefined) {
    return failure(null, 'IPC_REQUEST_INVALID', 'The desktop request is not valid JSON.');
  }
  if (!isObject(request) || typeof request.id !== 'string' || typeof request.action !== 'string') {
    return failure(null, 'IPC_REQUEST_INVALID', 'The desktop request is malformed.');
  }
  const { id, action } = request;
  if (!tokenMatches(request.token)) {
    return failure(id, 'IPC_UNAUTHORIZED', 'The desktop request is not authorized.');
  }
  if (request.generation !== generation) {
    return failure(id, 'GENERATION_STALE', 'Desktop connection generation changed.');
  }
  const payload = request.payload === undefined ? {} : request.payload;
  if (!isObject(payload)) {
    return failure(id, 'IPC_REQUEST_INVALID', 'The desktop request payload must be an object.');
  }
  for (const listener of requestListeners) {
    try {
      listener(action, payload);
    } catch {
      // An observer never changes the answer.
    }
  }
  const handler = Object.prototype.hasOwnProperty.call(handlers, action) ? handlers[action] : null;
  if (!handler) {
    return failure(id, 'ACTION_UNSUPPORTED', `The desktop sidecar does not support the action "${action}".`);
  }
  const failed = (err) =>
    err instanceof SidecarError
      ? failure(id, err.code, err.message)
      : failure(id, 'SIDECAR_FAILED', 'The desktop sidecar failed closed.');
  try {
    const result = handler(payload, { id, action, fault });
    if (result instanceof Promise) return result.then((value) => ({ id, ok: true, result: value }), failed);
    return { id, ok: true, result };
  } catch (err) {
    return failed(err);
  }
}

function send(socket, text) {
  socket.end(text);
}

function deliver(socket, reply, fault) {
  if (fault && fault.result !== undefined && reply.ok === true) reply.result = fault.result;
  if (fault && isObject(fault.reply)) Object.assign(reply, fault.reply);
  if (fault && fault.omitResult === true) delete reply.result;
  const kind = fault && typeof fault.fault === 'string' ? fault.fault : '';
  const previousId = lastAnsweredId;
  if (typeof reply.id === 'string') lastAnsweredId = reply.id;
  switch (kind) {
    case 'crash':
      crashNow();
      return;
    case 'exit':
      process.exit(Number.isInteger(fault.status) ? fault.status : 1);
      return;
    case 'close':
      socket.destroy();
      return;
    case 'wrong-id':
      reply.id = crypto.randomUUID();
      break;
    case 'stale-id':
      reply.id = previousId || crypto.randomUUID();
      break;
    case 'malformed':
      send(socket, '{"id": "' + String(reply.id) + '", "ok": tru\n');
      return;
    case 'not-object':
      send(socket, JSON.stringify([reply]) + '\n');
      return;
    case 'no-newline':
      send(socket, JSON.stringify(reply));
      return;
    case 'trailing-bytes':
      send(socket, JSON.stringify(reply) + '\n' + 'x'.repeat(Number.isInteger(fault.lineBytes) ? fault.lineBytes : 16));
      return;
    case 'oversized': {
      const total = Number.isInteger(fault.lineBytes) ? fault.lineBytes : 2097152;
      const head = `{"id":${JSON.stringify(reply.id)},"ok":true,"result":"`;
      const tail = '"}';
      const pad = Math.max(0, total - Buffer.byteLength(head) - tail.length);
      send(socket, head + 'x'.repeat(pad) + tail + '\n');
      return;
    }
    default:
      break;
  }
  send(socket, JSON.stringify(reply) + '\n');
}

function handleLine(socket, line) {
  const request = parseRequest(line);
  const action = isObject(request) && typeof request.action === 'string' ? request.action : '';
  const fault = action ? actionFault(action) : null;
  const reply = answer(request, fault);
  const delay = fault && Number.isInteger(fault.delayMs) && fault.delayMs > 0 ? fault.delayMs : 0;
  const finish = (ready) => {
    if (delay > 0) {
      setTimeout(() => {
        if (!socket.destroyed) deliver(socket, ready, fault);
      }, delay);
    } else {
      deliver(socket, ready, fault);
    }
  };
  if (reply instanceof Promise) {
    reply.then(finish);
  } else {
    finish(reply);
  }
}

const server = net.createServer((socket) => {
  const chunks = [];
  let size = 0;
  let done = false;
  socket.setTimeout(CONNECTION_IDLE_MS, () => socket.destroy());
  socket.on('error', () => {});
  socket.on('data', (data) => {
    if (done) return;
    const lineFeed = data.indexOf(10);
    const part = lineFeed === -1 ? data : data.subarray(0, lineFeed);
    size += part.length;
    if (size > MAX_REQUEST_BYTES) {
      done = true;
      send(socket, JSON.stringify(failure(null, 'IPC_REQUEST_LIMIT', 'The desktop request is too large.')) + '\n');
      return;
    }
    chunks.push(part);
    if (lineFeed !== -1) {
      done = true;
      handleLine(socket, Buffer.concat(chunks).toString('utf8'));
    }
  });
});

// ---------------------------------------------------------------------------
// Process life

function removeSocket() {
  try {
    const st = fs.lstatSync(socketPath, { throwIfNoEntry: false });
    if (st && st.isSocket()) fs.unlinkSync(socketPath);
  } catch {
    // Nothing to clean up.
  }
}

function shutdown(status) {
  server.close();
  removeSocket();
  process.exit(status);
}

process.on('SIGTERM', () => {
  const sigterm = currentScenario().sigterm;
  if (isObject(sigterm) && sigterm.ignore === true) return;
  shutdown(isObject(sigterm) && Number.isInteger(sigterm.exitStatus) ? sigterm.exitStatus : 0);
});

function parentGone() {
  if (process.ppid !== parentPid) return true;
  try {
    process.kill(parentPid, 0);
    return false;
  } catch (err) {
    return err.code === 'ESRCH';
  }
}


const SECRET_VARIABLE = /KEY|TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIAL|AUTH/i;

function recordEnvironment() {
  const fds = {};
  try {
    for (const name of fs.readdirSync('/proc/self/fd')) {
      try {
        fds[name] = fs.readlinkSync(`/proc/self/fd/${name}`);
      } catch {
        // The descriptor closed while listing (the listing's own).
      }
    }
  } catch {
    // No /proc: nothing to record.
  }
  // No secret goes into the file: the IPC token, copied provider keys
  // (OPENAI_API_KEY, ...) and anything else whose name says it carries a key,
  // token, secret or password are recorded as present only. Of the token, the
  // record also says whether it has its shape.
  const environment = { ...process.env };
  const tokenShaped = /^[0-9a-f]{64}$/.test(environment.VELMORA_DESKTOP_IPC_TOKEN || '');
  for (const name of Object.keys(environment)) {
    if (SECRET_VARIABLE.test(name)) environment[name] = '[redacted]';
  }
  const record = { environment, tokenShaped, argv: process.argv, cwd: process.cwd(), fds };
  writePrivateFile(path.join(home, 'sidecar-environment.json'), JSON.stringify(record));
}

function main() {
  const initial = currentScenario();
  if (initial.parentCheck !== false) {
    setInterval(() => {
      if (parentGone()) shutdown(0);
    }, PARENT_CHECK_MS);
  }
  if (initial.recordEnvironment === true && home) recordEnvironment();
  const startup = isObject(initial.startup) ? initial.startup : null;
  if (startup) {
    const act = () => {
      if (startup.fault === 'crash') crashNow();
      if (startup.fault === 'exit') process.exit(Number.isInteger(startup.status) ? startup.status : 1);
    };
    const after = Number.isInteger(startup.afterMs) ? startup.afterMs : 0;
    if (after <= 0) act();
    else setTimeout(act, after);
  }
  process.umask(0o077);
  server.on('error', () => process.exit(3));
  server.listen(socketPath, () => {
    try {
      fs.chmodSync(socketPath, 0o600);
    } catch {
      // The umask already made it private.
    }
  });
}

main();

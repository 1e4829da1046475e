'use strict';
// Stand-in agent runs: a trivial deterministic agent. "run.start" queues
// text_delta events that echo the prompt, "run.poll" hands them out a few at
// a time, "run.abort" ends the run, "run.retry" {runId} starts the same
// prompt again under a new run id ({runId: <new>, generation, accepted,
// status, retriedFrom}). Run admission lives here too, since it depends on
// the runs in flight: "update.quiesce" / "update.release" pause and resume
// admission, "run.reconcile-idle" issues a fresh admission token once no run
// is active.
//
// Other modules may add to every run started or retried: an object pushed
// onto `sidecar.runExtensions` (an array any module may create) with
//   events(runId, payload)  events to put before the run's end (without
//                           "sequence"), in order;
//   holds(run, event)       true while the run must not go past `event`, one
//                           of its events already handed out: later events
//                           wait for the next poll after it lets go;
//   started(run, payload)   optional: called once the run exists, with the
//                           start payload (a retry passes the original's,
//                           with its own run id and "nativeRegeneration").

const crypto = require('node:crypto');

const EVENTS_PER_POLL = 4;

module.exports = function runActions(sidecar) {
  const { SidecarError } = sidecar;
  if (!Array.isArray(sidecar.runExtensions)) sidecar.runExtensions = [];
  const extensions = sidecar.runExtensions;
  const runs = new Map();
  let admissionToken = '';
  let quiesced = false;

  function activeRuns() {
    let n = 0;
    for (const run of runs.values()) if (!run.terminal) n += 1;
    return n;
  }

  function requireRun(payload) {
    const runId = typeof payload.runId === 'string' ? payload.runId : '';
    const run = runs.get(runId);
    if (!run) throw new SidecarError('RUN_NOT_FOUND', 'The run is unknown to this sidecar.');
    return run;
  }

  function afterSequence(payload) {
    return Number.isInteger(payload.afterSequence) && payload.afterSequence > 0 ? payload.afterSequence : 0;
  }

  function runReply(run, payload) {
    const after = afterSequence(payload);
    const visible = run.events.slice(0, run.released).filter((e) => e.sequence > after);
    return {
      runId: run.runId,
      generation: run.generation,
      status: run.status,
      terminal: run.terminal,
      events: visible,
    };
  }

  function admit(payload) {
    if (quiesced) throw new SidecarError('UPDATE_QUIESCED', 'The desktop agent is paused for an update.');
    if (admissionToken !== '' && payload.admissionToken !== admissionToken) {
      throw new SidecarError('RUN_ADMISSION_DENIED', 'The run was not admitted.');
    }
  }

  function startRun(payload) {
    const runId = typeof payload.runId === 'string' ? payload.runId : '';
    if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(runId)) {
      throw new SidecarError('INVALID_REQUEST', 'Run identity required.');
    }
    admit(payload);
    const existing = runs.get(runId);
    if (existing) return { runId, generation: existing.generation, accepted: true, status: existing.status };
    createRun(runId, payload);
    return { runId, generation: sidecar.generation, accepted: true, status: 'running' };
  }

  function createRun(runId, payload) {
    const prompt = typeof payload.prompt === 'string' ? payload.prompt : '';
    const words = `Stand-in agent received: ${prompt}`.trim().split(/\s+/);
    const events = words.map((word, i) => ({
      sequence: i + 1,
      type: 'text_delta',
      runId,
      text: i + 1 < words.length ? `${word} ` : word,
    }));
    for (const extension of extensions) {
      for (const event of extension.events(runId, payload)) events.push({ ...event, sequence: events.length + 1 });
    }
    events.push({ sequence: events.length + 1, type: 'run_completed', runId, status: 'completed' });
    const run = { runId, generation: sidecar.generation, payload, events, released: 0, terminal: false, status: 'running' };
    runs.set(runId, run);
    for (const extension of extensions) {
      if (typeof extension.started === 'function') extension.started(run, payload);
    }
    return run;
  }

  function retryRun(payload) {
    const original = requireRun(payload);
    admit(payload);
    const runId = crypto.randomUUID();
    // A retry answers the same turn again: the session gains no message.
    const run = createRun(runId, { ...original.payload, runId, nativeRegeneration: true });
    return { runId, generation: run.generation, accepted: true, status: 'running', retriedFrom: original.runId };
  }

  function held(run) {
    if (run.released === 0) return false;
    const last = run.events[run.released - 1];
    return extensions.some((extension) => extension.holds(run, last));
  }

  function pollRun(payload, release) {
    const run = requireRun(payload);
    if (release && run.released < run.events.length) {
      for (let n = 0; n < EVENTS_PER_POLL && run.released < run.events.length && !held(run); n += 1) {
        run.released += 1;
      }
      if (run.released === run.events.length && !run.terminal) {
        run.terminal = true;
        run.status = 'completed';
      }
    }
    return runReply(run, payload);
  }

  function abortRun(run, reason) {
    if (run.terminal) return;
    run.events = run.events.slice(0, run.released);
    run.events.push({ sequence: run.events.length + 1, type: 'run_aborted', runId: run.runId, reason });
    run.released = run.events.length;
    run.terminal = true;
    run.status = 'aborted';
  }

  function newAdmissionToken() {
    admissionToken = crypto.randomBytes(32).toString('hex');
    return admissionToken;
  }

  return {
    abort_all: () => {
      let aborted = 0;
      for (const run of runs.values()) {
        if (!run.terminal) {
          abortRun(run, 'abort_all');
          aborted += 1;
        }
      }
      return { aborted };
    },
    'update.quiesce': () => {
      const active = activeRuns();
      if (active === 0) quiesced = true;
      return { quiescent: active === 0, activeRuns: active, generation: sidecar.generation };
    },
    'update.release': () => {
      quiesced = false;
      return { released: true, admissionToken: newAdmissionToken() };
    },
    'run.reconcile-idle': (payload) => {
      const active = activeRuns();
      const reply = {
        quiescent: active === 0,
        activeRuns: active,
        recoveryId: typeof payload.recoveryId === 'string' ? payload.recoveryId : null,
      };
      if (active === 0) reply.admissionToken = newAdmissionToken();
      return reply;
    },
    'run.start': (payload) => startRun(payload),
    'run.retry': (payload) => retryRun(payload),
    'run.poll': (payload) => pollRun(payload, true),
    'run.inspect': (payload) => pollRun(payload, false),
    'run.abort': (payload) => {
      const run = requireRun(payload);
      abortRun(run, typeof payload.reason === 'string' ? payload.reason : 'user');
      return { ...runReply(run, {}), aborted: true };
    },
  };
};

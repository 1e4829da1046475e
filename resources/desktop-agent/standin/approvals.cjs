'use strict';
// Stand-in tool approvals: runs that stop at tool calls until the host
// decides, "run.approve" / "run.deny" for those decisions, and a log of the
// requests the stand-in received.
//
// Scenario members (tests):
//   "approvalEvents": [{"toolName": ..., "toolCallId": ..., ...}, ...]
//        every run started afterwards stops at these tool calls, in order,
//        before its end: each becomes a "tool_approval_required" event (the
//        given members, plus "type" and "runId"), and the run's later events
//        are handed out only once "run.approve" or "run.deny" named that run
//        and tool call.
//   "requestLog": true
//        append every request that passed the token and generation checks to
//        "$HOME/sidecar-requests.jsonl" (0600), one JSON line each:
//        {"action", "payload"}, where members named "token", "apiKey", "key"
//        or "code" are redacted at any depth.
//
// "run.approve" and "run.deny" take {runId, generation, toolCallId,
// operationDigest, toolName, permissionRevision}; the run and tool call ids
// must be strings. They answer {runId, toolCallId, decision} ("approved" or
// "denied"); the first decision of a tool call is the one that counts.

const fs = require('node:fs');
const path = require('node:path');

const REDACTED_MEMBERS = new Set(['token', 'apiKey', 'key', 'code']);

function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [name, member] of Object.entries(value)) {
    out[name] = REDACTED_MEMBERS.has(name) ? '[redacted]' : redact(member);
  }
  return out;
}

module.exports = function approvalActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  // "<run id>\n<tool call id>" -> "approved" | "denied"
  const decisions = new Map();
  const decisionKey = (runId, toolCallId) => `${runId}\n${toolCallId}`;

  if (!Array.isArray(sidecar.runExtensions)) sidecar.runExtensions = [];
  sidecar.runExtensions.push({
    events(runId) {
      const scripted = sidecar.scenario().approvalEvents;
      if (!Array.isArray(scripted)) return [];
      return scripted.filter(isObject).map((event) => ({ ...event, type: 'tool_approval_required', runId }));
    },
    holds(run, event) {
      return (
        event.type === 'tool_approval_required' &&
        typeof event.toolCallId === 'string' &&
        !decisions.has(decisionKey(run.runId, event.toolCallId))
      );
    },
  });

  sidecar.onRequest((action, payload) => {
    if (sidecar.scenario().requestLog !== true || !sidecar.home) return;
    const line = JSON.stringify({ action, payload: redact(payload) }) + '\n';
    fs.appendFileSync(path.join(sidecar.home, 'sidecar-requests.jsonl'), line, { mode: 0o600 });
  });

  function decide(payload, decision) {
    const { runId, toolCallId } = payload;
    if (typeof runId !== 'string' || typeof toolCallId !== 'string') {
      throw new SidecarError('INVALID_REQUEST', 'A run and a tool call are required.');
    }
    const key = decisionKey(runId, toolCallId);
    if (!decisions.has(key)) decisions.set(key, decision);
    return { runId, toolCallId, decision: decisions.get(key) };
  }

  return {
    'run.approve': (payload) => decide(payload, 'approved'),
    'run.deny': (payload) => decide(payload, 'denied'),
  };
};

'use strict';
// Stand-in local tool execution: "invoke" runs one of the local tools for an
// invocation the host names ("cloud-<64 hex>" for remote tool calls), and
// "abort" stops an invocation by that id.
//
// "invoke" takes {authority, invocationId, tool, input, approval, timeoutMs?}:
// the authority and input must be objects, the invocation id a non-empty
// string of at most 200 characters, the tool one of read, grep, find, ls,
// write, edit, bash. Nothing is touched on disk: the reply is
// {"result": {"tool", "invocationId", "input"}, "activity": {"tool"}}, or the
// scenario's value below. An invocation aborted before it arrives fails with
// TOOL_ABORTED.
//
// "abort" takes {invocationId} and answers {"invocationId", "aborted": true}.
//
// Scenario members (tests):
//   "toolResults": {"<tool>": value}
//        "invoke" of that tool answers {"result": value}.
//   "toolFailures": {"<tool>": {"code", "message"}}
//        "invoke" of that tool fails with that code and message.
// The common "actions" faults (delayMs, omitResult, ...) apply as usual; the
// request log of approvals.cjs records the payloads.

const TOOLS = new Set(['read', 'grep', 'find', 'ls', 'write', 'edit', 'bash']);
const MAX_ABORTED = 1024;

module.exports = function toolActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  const aborted = new Set();

  function invocationIdOf(payload) {
    const id = payload.invocationId;
    if (typeof id !== 'string' || id.length === 0 || id.length > 200) {
      throw new SidecarError('TOOL_INPUT_INVALID', 'The invocation id is invalid.');
    }
    return id;
  }

  return {
    invoke: (payload) => {
      const invocationId = invocationIdOf(payload);
      if (!isObject(payload.authority) || !isObject(payload.input) || !TOOLS.has(payload.tool)) {
        throw new SidecarError('TOOL_INPUT_INVALID', 'The tool invocation is invalid.');
      }
      if (aborted.has(invocationId)) throw new SidecarError('TOOL_ABORTED', 'The invocation was aborted.');
      const failure = sidecar.setting('toolFailures')[payload.tool];
      if (isObject(failure)) {
        throw new SidecarError(String(failure.code || 'TOOL_FAILED'), String(failure.message || 'The tool failed.'));
      }
      const scripted = sidecar.setting('toolResults')[payload.tool];
      if (scripted !== undefined) return { result: scripted };
      return {
        result: { tool: payload.tool, invocationId, input: payload.input },
        activity: { tool: payload.tool },
      };
    },
    abort: (payload) => {
      const invocationId = invocationIdOf(payload);
      if (aborted.size >= MAX_ABORTED) aborted.delete(aborted.values().next().value);
      aborted.add(invocationId);
      return { invocationId, aborted: true };
    },
  };
};

'use strict';
// Stand-in tool invocation: "invoke" runs one of the local tools for an
// invocation the host names ("cloud-<64 hex>" for remote tool calls,
// "public-<tool call id>" for metered runs), "invoke.preview" describes a
// file change or command before the user approves it, "agent-tool.invoke"
// runs a host-skill or MCP tool of a metered run, and "abort" stops an
// invocation by its id.
//
// "invoke" takes {authority, invocationId, tool, input, approval,
// mutationContext?, timeoutMs?}: the authority and input must be objects, the
// invocation id a non-empty string of at most 200 characters, the tool one of
// read, grep, find, ls, read_context_history, write, edit, bash, browser,
// quelt_browser. Nothing is touched on disk: the reply is
// {"result": {"tool", "invocationId", "input"}, "activity": {"tool"}}, or the
// scenario's value below.
//
// "invoke.preview" takes {authority, tool, input} for write, edit or bash and
// answers {"preview": {"tool", "path"}} ("commandSummary" instead of "path"
// for bash, from the input's "path" / "command"), or the scenario's value.
//
// "agent-tool.invoke" takes {authority, runId, toolCallId, tool, input,
// approval?}: a host-skill tool (find_host_skill, read_host_skill,
// read_host_skill_resource, search_host_skills) or an MCP tool ("mcp__...");
// the run and tool call ids must be strings. It answers
// {"tool", "input", "approval"} (approval false when not given), or the
// scenario's value. Its invocation id is "public-" + the tool call id.
//
// "abort" takes {invocationId} and answers {"invocationId", "aborted": true}.
// A pending call of that id (see "toolHangs") then fails with TOOL_ABORTED;
// an invocation aborted before it arrives fails the same way.
//
// Scenario members (tests):
//   "toolResults": {"<tool>": value}
//        "invoke" of that tool answers {"result": value}.
//   "toolReplies": {"<tool>": value}
//        "invoke" of that tool answers value itself (any JSON value), as a
//        sidecar whose reply lacks "result" or is not an object would.
//   "toolFailures": {"<tool>": {"code", "message"}}
//        "invoke" or "agent-tool.invoke" of that tool fails with that code
//        and message.
//   "previews": {"<tool>": value}
//        "invoke.preview" of that tool answers value itself.
//   "agentToolResults": {"<tool>": value}
//        "agent-tool.invoke" of that tool answers value.
//   "toolHangs": ["<tool>", ...]
//        "invoke" and "agent-tool.invoke" of these tools never answer on
//        their own: only an "abort" of their invocation id ends them.
// The common "actions" faults (delayMs, omitResult, ...) apply as usual; the
// request log of approvals.cjs records the payloads.

const TOOLS = new Set([
  'read', 'grep', 'find', 'ls', 'read_context_history', 'write', 'edit', 'bash', 'browser', 'quelt_browser',
]);
const PREVIEW_TOOLS = new Set(['write', 'edit', 'bash']);
const HOST_SKILL_TOOLS = new Set(['find_host_skill', 'read_host_skill', 'read_host_skill_resource', 'search_host_skills']);
const MAX_ABORTED = 1024;

module.exports = function toolActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  const aborted = new Set();
  // Invocation id -> the rejection of its hanging call.
  const hanging = new Map();

  function invocationIdOf(payload) {
    const id = payload.invocationId;
    if (typeof id !== 'string' || id.length === 0 || id.length > 200) {
      throw new SidecarError('TOOL_INPUT_INVALID', 'The invocation id is invalid.');
    }
    return id;
  }

  function scripted(member, tool) {
    return sidecar.setting(member)[tool];
  }

  function failIfScripted(tool) {
    const failure = scripted('toolFailures', tool);
    if (isObject(failure)) {
      throw new SidecarError(String(failure.code || 'TOOL_FAILED'), String(failure.message || 'The tool failed.'));
    }
  }

  // A call of a tool the scenario makes hang: a promise only "abort" ends.
  function hangIfScripted(tool, invocationId) {
    const hangs = sidecar.scenario().toolHangs;
    if (!Array.isArray(hangs) || !hangs.includes(tool)) return null;
    return new Promise((resolve, reject) => {
      hanging.set(invocationId, () => reject(new SidecarError('TOOL_ABORTED', 'The invocation was aborted.')));
    });
  }

  return {
    invoke: (payload) => {
      const invocationId = invocationIdOf(payload);
      if (!isObject(payload.authority) || !isObject(payload.input) || !TOOLS.has(payload.tool)) {
        throw new SidecarError('TOOL_INPUT_INVALID', 'The tool invocation is invalid.');
      }
      if (aborted.has(invocationId)) throw new SidecarError('TOOL_ABORTED', 'The invocation was aborted.');
      failIfScripted(payload.tool);
      const hang = hangIfScripted(payload.tool, invocationId);
      if (hang) return hang;
      const reply = scripted('toolReplies', payload.tool);
      if (reply !== undefined) return reply;
      const result = scripted('toolResults', payload.tool);
      if (result !== undefined) return { result };
      return {
        result: { tool: payload.tool, invocationId, input: payload.input },
        activity: { tool: payload.tool },
      };
    },
    'invoke.preview': (payload) => {
      if (!isObject(payload.authority) || !isObject(payload.input) || !PREVIEW_TOOLS.has(payload.tool)) {
        throw new SidecarError('TOOL_INPUT_INVALID', 'The tool preview request is invalid.');
      }
      const reply = scripted('previews', payload.tool);
      if (reply !== undefined) return reply;
      const preview = { tool: payload.tool };
      if (payload.tool === 'bash') preview.commandSummary = String(payload.input.command || '');
      else preview.path = String(payload.input.path || '');
      return { preview };
    },
    'agent-tool.invoke': (payload) => {
      const tool = payload.tool;
      const known = typeof tool === 'string' && (HOST_SKILL_TOOLS.has(tool) || tool.startsWith('mcp__'));
      if (!isObject(payload.authority) || !isObject(payload.input) || !known ||
          typeof payload.runId !== 'string' || typeof payload.toolCallId !== 'string') {
        throw new SidecarError('TOOL_INPUT_INVALID', 'The agent tool invocation is invalid.');
      }
      const invocationId = `public-${payload.toolCallId}`;
      if (aborted.has(invocationId)) throw new SidecarError('TOOL_ABORTED', 'The invocation was aborted.');
      failIfScripted(tool);
      const hang = hangIfScripted(tool, invocationId);
      if (hang) return hang;
      const result = scripted('agentToolResults', tool);
      if (result !== undefined) return result;
      return { tool, input: payload.input, approval: payload.approval === true };
    },
    abort: (payload) => {
      const invocationId = invocationIdOf(payload);
      if (aborted.size >= MAX_ABORTED) aborted.delete(aborted.values().next().value);
      aborted.add(invocationId);
      const end = hanging.get(invocationId);
      if (end) {
        hanging.delete(invocationId);
        end();
      }
      return { invocationId, aborted: true };
    },
  };
};

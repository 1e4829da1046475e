'use strict';
// Stand-in Quelt browser calls: the host has the sidecar perform a Quelt tool
// call of a run ("mcp.browser-call") once it was approved. The stand-in keeps
// no browser: it checks the payload, counts the run's calls and answers the
// scenario's scripted reply for the tool, else a plain description of the call.
//
//   "mcp.browser-call" {server: {id, name, url, status}, runId, input: {action,
//        mcpTool, arguments}}
//        the scripted reply, else {runId, tool, call: n, content: [{type:
//        "text", text}]} where n counts the run's calls from 1.
//
// Scenario member "quelt" (optional):
//   "replies": {"<mcpTool>": value}   the reply for that tool, as given (a
//                                     value that is not an object tests the
//                                     host's check)
// The request log and the common action faults (delayMs, result, fault, ...)
// apply as to every action.

module.exports = function queltActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  const calls = new Map();  // run id -> calls so far

  return {
    'mcp.browser-call': (payload) => {
      const { server, runId, input } = payload;
      if (!isObject(server) || server.url !== 'quelt://local') {
        throw new SidecarError('QUELT_NOT_CONFIGURED', 'No Quelt server was given.');
      }
      if (typeof runId !== 'string' || runId === '') throw new SidecarError('INVALID_REQUEST', 'A run is required.');
      if (!isObject(input) || input.action !== 'quelt' || typeof input.mcpTool !== 'string') {
        throw new SidecarError('MCP_INPUT_INVALID', 'A Quelt tool call is required.');
      }
      const count = (calls.get(runId) || 0) + 1;
      calls.set(runId, count);
      const settings = sidecar.setting('quelt');
      const replies = isObject(settings.replies) ? settings.replies : {};
      if (Object.prototype.hasOwnProperty.call(replies, input.mcpTool)) return replies[input.mcpTool];
      return {
        runId,
        tool: input.mcpTool,
        call: count,
        content: [{ type: 'text', text: `quelt ${input.mcpTool} done` }],
      };
    },
  };
};

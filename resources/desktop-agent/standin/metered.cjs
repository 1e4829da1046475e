'use strict';
// Stand-in preparation of metered runs, whose model turns the account service
// executes while their tools run here.
//
// "public.prepare" {prompt, transportVersion?, ...the run's start arguments}
//     answers the local context of the run: {prompt, tools, contextText,
//     transportVersion} (transportVersion only when the request carried one),
//     with one stand-in tool definition. An empty or missing prompt is
//     refused with PUBLIC_CONTEXT_INVALID, as a sidecar with nothing to send
//     would. A version 1 preparation (transportVersion 1) carries the
//     conversation inside its context instead of a history member: its
//     contextText names the lineage ("conversationId") and, when the request
//     has "history" rows, how many.
// "agent-tool.release" {runId}
//     lets go of a run's tool state: {runId, released}, where "released" is
//     true the first time a run id is named and false after that. The run
//     id must be a string.
//
// Scenario members (tests): the core's "actions" entries make either action
// fail or answer something else. Of its own, the "public.prepare" entry may
// hold "legacyPrompt" (string): a version 1 preparation answers it as its
// prompt, as a sidecar that moved the turn into its legacy context would.

const STANDIN_TOOL = {
  name: 'standin_echo',
  description: 'Echoes its input (stand-in tool).',
  input_schema: { type: 'object', properties: { text: { type: 'string' } } },
};

module.exports = function meteredActions(sidecar) {
  const { SidecarError } = sidecar;
  const released = new Set();

  return {
    'public.prepare': (payload, call) => {
      const prompt = typeof payload.prompt === 'string' ? payload.prompt : '';
      if (prompt.trim() === '') throw new SidecarError('PUBLIC_CONTEXT_INVALID', 'There is no prompt to send.');
      const reply = {
        prompt,
        tools: [STANDIN_TOOL],
        contextText: 'Stand-in local context.',
      };
      if (Number.isInteger(payload.transportVersion)) reply.transportVersion = payload.transportVersion;
      if (payload.transportVersion === 1) {
        const lineage = typeof payload.conversationId === 'string' ? payload.conversationId : '';
        const rows = Array.isArray(payload.history) ? payload.history.length : 0;
        reply.contextText += ` Conversation ${lineage}.`;
        if (rows > 0) reply.contextText += ` Earlier messages: ${rows}.`;
        const fault = call.fault;
        if (fault && typeof fault.legacyPrompt === 'string') reply.prompt = fault.legacyPrompt;
      }
      return reply;
    },
    'agent-tool.release': (payload) => {
      if (typeof payload.runId !== 'string') throw new SidecarError('INVALID_REQUEST', 'Run identity required.');
      const first = !released.has(payload.runId);
      released.add(payload.runId);
      return { runId: payload.runId, released: first };
    },
  };
};

'use strict';
// Stand-in host-tool deliveries and the Quelt browser session. The stand-in
// agent itself never asks the host to run a browser or app-library tool; a
// test scripts the requests that wait for the host through the scenario:
//
//   "hostTools": {"browser": [request, ...], "app-library": [request, ...]}
//        requests waiting for the host, in order. A request is
//        {"requestId", "conversationId", "input"} plus, optionally,
//        "runId" (only that run is offered it; default: any run) and
//        "terminal": true (its result is answered {accepted: false,
//        terminal: true}, as for a run that ended meanwhile).
//
//   "browser.pending", "app-library.pending" {runId, generation}
//        the family's first scripted request for that run whose result has
//        not been taken: {runId, generation, requestId, conversationId,
//        input}; {} when none waits.
//   "browser.result", "app-library.result" {runId, generation, requestId,
//        result}
//        takes the result of a waiting request: {accepted: true, terminal:
//        false} (or the "terminal" answer above). A request already taken
//        gets the same answer again (its first reply may have been lost on
//        the way); one never scripted is {accepted: false, terminal: true}:
//        nothing waits for it. Every result received is recorded.
//   "host-tools.results" {family}
//        {results: [payload, ...]}: the family's result payloads in the
//        order received, taken or not.
//   "mcp.browser-close" {runId, interrupted}
//        {runId, closed: true}.
//
// Faults on these actions (a reply for another run, a flag given as text, a
// lost reply) come from the core's "actions" entries.

const FAMILIES = ['browser', 'app-library'];

module.exports = function deliveryActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  // family -> Set of taken request ids; family -> result payloads received.
  const taken = new Map(FAMILIES.map((family) => [family, new Set()]));
  const received = new Map(FAMILIES.map((family) => [family, []]));

  // The family's scripted requests as read from the current scenario, with an
  // index by request id and a cursor past the leading taken ones (a benchmark
  // scripts thousands of them).
  const scripts = new Map();
  function scripted(family) {
    const scripted = sidecar.setting('hostTools')[family];
    const list = Array.isArray(scripted) ? scripted : [];
    let script = scripts.get(family);
    if (!script || script.list !== list) {
      const requests = list.filter((request) => isObject(request) && typeof request.requestId === 'string');
      script = { list, requests, byId: new Map(), cursor: 0 };
      for (const request of requests) if (!script.byId.has(request.requestId)) script.byId.set(request.requestId, request);
      scripts.set(family, script);
    }
    return script;
  }

  function firstWaiting(family, runId) {
    const script = scripted(family);
    const done = taken.get(family);
    while (script.cursor < script.requests.length && done.has(script.requests[script.cursor].requestId)) {
      script.cursor += 1;
    }
    for (let i = script.cursor; i < script.requests.length; i += 1) {
      const r = script.requests[i];
      if (!done.has(r.requestId) && (r.runId === undefined || r.runId === runId)) return r;
    }
    return undefined;
  }

  function requireRun(payload) {
    if (typeof payload.runId !== 'string' || !Number.isInteger(payload.generation)) {
      throw new SidecarError('INVALID_REQUEST', 'A run and its generation are required.');
    }
  }

  function pending(family) {
    return (payload) => {
      requireRun(payload);
      const request = firstWaiting(family, payload.runId);
      if (!request) return {};
      return {
        runId: payload.runId,
        generation: payload.generation,
        requestId: request.requestId,
        conversationId: request.conversationId,
        input: request.input,
      };
    };
  }

  function result(family) {
    return (payload) => {
      requireRun(payload);
      if (typeof payload.requestId !== 'string' || !isObject(payload.result)) {
        throw new SidecarError('INVALID_REQUEST', 'A request id and a result object are required.');
      }
      received.get(family).push(payload);
      const request = scripted(family).byId.get(payload.requestId);
      if (!request || (request.runId !== undefined && request.runId !== payload.runId)) {
        return { accepted: false, terminal: true };
      }
      taken.get(family).add(request.requestId);
      return request.terminal === true ? { accepted: false, terminal: true } : { accepted: true, terminal: false };
    };
  }

  const actions = {
    'host-tools.results': (payload) => {
      if (!FAMILIES.includes(payload.family)) throw new SidecarError('INVALID_REQUEST', 'Unknown tool family.');
      return { results: received.get(payload.family) };
    },
    'mcp.browser-close': (payload) => {
      if (typeof payload.runId !== 'string') throw new SidecarError('INVALID_REQUEST', 'A run is required.');
      return { runId: payload.runId, closed: true };
    },
  };
  for (const family of FAMILIES) {
    actions[`${family}.pending`] = pending(family);
    actions[`${family}.result`] = result(family);
  }
  return actions;
};

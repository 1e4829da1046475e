'use strict';
// Stand-in actions that describe the sidecar itself: health, the runtime
// descriptor, the (absent) shell sandbox and the capability list.

module.exports = function runtimeActions(sidecar) {
  const { env, sessionId, isObject } = sidecar;
  return {
    health: () => ({ status: 'ok', generation: sidecar.generation, pid: process.pid, sessionId }),
    'runtime.descriptor': () => ({
      runtimeKind: 'desktop-private-sidecar',
      implementation: 'stand-in',
      protocolVersion: 1,
      node: process.version,
      generation: sidecar.generation,
      sessionId,
    }),
    'sandbox.health': () => ({
      ready: false,
      kind: 'docker-digest',
      image: env.VELMORA_DESKTOP_BASH_IMAGE || null,
      reason: 'The stand-in sidecar has no shell sandbox.',
    }),
    capabilities: (payload) => {
      const authority = isObject(payload.authority) ? payload.authority : {};
      return {
        surface: 'desktop',
        mode: typeof authority.mode === 'string' ? authority.mode : 'chat',
        tools: [],
        sessionId,
        generation: sidecar.generation,
      };
    },
  };
};

'use strict';
// Stand-in action that moves the connection generation forward. Requests
// must carry the current generation from then on (the core checks it).

const MAX_GENERATION = 2147483647;

module.exports = function authorityActions(sidecar) {
  const { SidecarError } = sidecar;
  return {
    'authority.rotate': (payload) => {
      const next = payload.nextGeneration;
      if (!Number.isInteger(next) || next <= sidecar.generation || next > MAX_GENERATION) {
        throw new SidecarError('GENERATION_INVALID', 'Desktop connection generation is invalid.');
      }
      sidecar.generation = next;
      return { generation: sidecar.generation };
    },
  };
};

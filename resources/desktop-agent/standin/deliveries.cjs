'use strict';
// Stand-in host-tool deliveries and the Quelt browser session: the stand-in
// agent never asks the host to run a browser or app-library tool, so nothing
// is ever pending, and it keeps no browser session to close.
//
//   "browser.pending", "app-library.pending" {runId, generation}
//        {} (no request pending).
//   "mcp.browser-close" {runId, interrupted}
//        {runId, closed: true}.

module.exports = function deliveryActions(sidecar) {
  const { SidecarError } = sidecar;
  return {
    'browser.pending': () => ({}),
    'app-library.pending': () => ({}),
    'mcp.browser-close': (payload) => {
      if (typeof payload.runId !== 'string') throw new SidecarError('INVALID_REQUEST', 'A run is required.');
      return { runId: payload.runId, closed: true };
    },
  };
};

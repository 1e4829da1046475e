'use strict';
// Stand-in action for browsing a project folder: "workspace.browse".
//
// The real sidecar lists, reads and previews the folder named by the
// authority. The stand-in does not touch the folder: it records every
// request's payload (one JSON line each, in "$HOME/workspace-browse.jsonl",
// mode 0600) and answers {operation, path, entries: []}, or what its scenario
// entry scripts. Besides the core's members, the entry may give:
//
//   "contentBytes": n     add "content": a string of n "x" (a large reply)

const fs = require('node:fs');
const path = require('node:path');

module.exports = function workspaceActions(sidecar) {
  const { home } = sidecar;
  const record = (payload) => {
    if (!home) return;
    fs.appendFileSync(path.join(home, 'workspace-browse.jsonl'), `${JSON.stringify(payload)}\n`, { mode: 0o600 });
  };
  return {
    'workspace.browse': (payload, call) => {
      record(payload);
      const reply = {
        operation: typeof payload.operation === 'string' ? payload.operation : '',
        path: typeof payload.path === 'string' ? payload.path : '.',
        entries: [],
      };
      const bytes = call.fault && Number.isInteger(call.fault.contentBytes) ? call.fault.contentBytes : 0;
      if (bytes > 0) reply.content = 'x'.repeat(bytes);
      return reply;
    },
  };
};

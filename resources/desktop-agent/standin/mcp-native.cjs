'use strict';
// Stand-in actions for the sidecar's own MCP configurations ("pi-..." ids):
// "mcp.native.catalog", "mcp.native.prepare", "mcp.native.connect",
// "mcp.native.login", "mcp.native.login.code", "mcp.native.login.wait",
// "mcp.native.status" and "mcp.native.disconnect". Nothing is started or
// reached: the configurations and their behaviour come from the scenario.
//
// Every payload carries the request's `authority`; one whose sessionId is
// not this sidecar's is refused. A live connection belongs to the project it
// was made for (the authority's workspace root, or none in chat): asked
// under another project, a configuration is "disconnected".
//
// Scenario member "mcpNative" (all optional):
//   "servers": [{"id": "pi-...", "name": "...", "disclosure": "...",
//                "needsAuth": true, "verificationUrl": "<url>"}]
//        the configurations; a needs-auth one answers its connect with
//        "needs-auth", its login with nativeLoginHints.verificationUrl, and
//        connects once a callback code arrives
//   "journal": true
//        record in "$HOME/sidecar-mcp-native.json" {action, id, mode} of
//        every request and, for each callback code, only that one arrived
//        ({id, empty}); the code itself is never written anywhere

module.exports = function nativeMcpActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  // id -> {project, status}
  const connections = new Map();

  const settings = () => sidecar.setting('mcpNative');
  const note = sidecar.journal('sidecar-mcp-native.json', ['requests', 'codes'], () => settings().journal === true);

  function authorityOf(payload) {
    const authority = payload.authority;
    if (!isObject(authority) || authority.sessionId !== sidecar.sessionId || typeof authority.mode !== 'string') {
      throw new SidecarError('AUTHORITY_INVALID', 'The request carries no valid authority.');
    }
    return authority;
  }

  function projectOf(authority) {
    return isObject(authority.workspace) && typeof authority.workspace.rootId === 'string' ? authority.workspace.rootId : '';
  }

  function servers() {
    return Array.isArray(settings().servers) ? settings().servers.filter(isObject) : [];
  }

  function serverOf(payload) {
    const id = payload.id;
    const server = servers().find((s) => s.id === id);
    if (typeof id !== 'string' || !server) {
      throw new SidecarError('MCP_NATIVE_UNKNOWN', 'The Pi MCP configuration is unknown.');
    }
    return server;
  }

  function statusOf(server, authority) {
    const live = connections.get(server.id);
    if (!live || live.project !== projectOf(authority)) return 'disconnected';
    return live.status;
  }

  function describe(server, authority) {
    return { id: server.id, name: typeof server.name === 'string' ? server.name : server.id, status: statusOf(server, authority) };
  }

  // Records the request and returns its authority.
  function begin(action, payload) {
    const authority = authorityOf(payload);
    note('requests', { action, id: typeof payload.id === 'string' ? payload.id : null, mode: authority.mode });
    return authority;
  }

  return {
    'mcp.native.catalog': (payload) => {
      const authority = begin('mcp.native.catalog', payload);
      return { servers: servers().map((server) => describe(server, authority)) };
    },
    'mcp.native.prepare': (payload) => {
      begin('mcp.native.prepare', payload);
      const server = serverOf(payload);
      return { id: server.id, disclosure: typeof server.disclosure === 'string' ? server.disclosure : '' };
    },
    'mcp.native.connect': (payload) => {
      const authority = begin('mcp.native.connect', payload);
      const server = serverOf(payload);
      if (payload.approved !== true) {
        throw new SidecarError('MCP_NATIVE_NOT_APPROVED', 'The user did not approve this configuration.');
      }
      const status = server.needsAuth === true ? 'needs-auth' : 'connected';
      connections.set(server.id, { project: projectOf(authority), status });
      return describe(server, authority);
    },
    'mcp.native.login': (payload) => {
      const authority = begin('mcp.native.login', payload);
      const server = serverOf(payload);
      const reply = describe(server, authority);
      if (typeof server.verificationUrl === 'string') reply.nativeLoginHints = { verificationUrl: server.verificationUrl };
      return reply;
    },
    'mcp.native.login.code': (payload) => {
      const authority = begin('mcp.native.login.code', payload);
      const server = serverOf(payload);
      if (typeof payload.code !== 'string') {
        throw new SidecarError('MCP_NATIVE_CODE_INVALID', 'Paste the callback link.');
      }
      note('codes', { id: server.id, empty: payload.code.length === 0 });
      const live = connections.get(server.id);
      if (live && live.project === projectOf(authority)) live.status = 'connected';
      return describe(server, authority);
    },
    'mcp.native.login.wait': (payload) => {
      const authority = begin('mcp.native.login.wait', payload);
      return describe(serverOf(payload), authority);
    },
    'mcp.native.status': (payload) => {
      const authority = begin('mcp.native.status', payload);
      return describe(serverOf(payload), authority);
    },
    'mcp.native.disconnect': (payload) => {
      const authority = begin('mcp.native.disconnect', payload);
      const server = serverOf(payload);
      connections.delete(server.id);
      return describe(server, authority);
    },
  };
};

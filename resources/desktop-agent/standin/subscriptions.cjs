'use strict';
// Stand-in actions for provider subscriptions: sign-ins, status, models and
// runs on the user's own plans. Two fake providers:
//
//   "codex-cli"        (alias of "chatgpt") a device sign-in: the begin
//                      answers a verification page and a code to show;
//                      waiting completes it
//   "claude-code-cli"  (alias of "anthropic") needs the one-time code the
//                      provider's page shows to be pasted back
//                      (nativeLoginHints.manualCodeRequired) before waiting
//                      completes it
//
// Replies carry members the application must never pass to the page
// ("email", "accountId", "accessToken", ...), so that its shaping and
// redaction can be seen at work. A sign-in is found by its loginSessionId or
// by the requestId of its begin; a cancel of a sign-in nobody began fails
// with "LOGIN_SESSION_NOT_FOUND", a repeated cancel succeeds again.
//
// The journal "$HOME/sidecar-subscriptions.json" records the requestId of
// every begin as it arrives (so a test can see that a begin is in flight)
// and the SHA-256 of every code received.

const crypto = require('node:crypto');

const PROVIDERS = {
  'codex-cli': { aliasOf: 'chatgpt', manualCode: false, label: 'ChatGPT' },
  'claude-code-cli': { aliasOf: 'anthropic', manualCode: true, label: 'Claude' },
};
const VERIFICATION_URL = 'https://auth.provider.example/device';

module.exports = function subscriptionActions(sidecar) {
  const { SidecarError } = sidecar;
  const note = sidecar.journal('sidecar-subscriptions.json', ['begun', 'codes', 'cancelled']);
  const sessions = new Map(); // loginSessionId -> {providerId, requestId, code}
  const cancelled = new Set(); // loginSessionIds and requestIds of cancelled sign-ins
  const connected = new Set();
  const runs = new Map();

  function providerOf(payload, key) {
    const id = typeof payload[key] === 'string' ? payload[key] : '';
    if (!Object.prototype.hasOwnProperty.call(PROVIDERS, id)) {
      throw new SidecarError('SUBSCRIPTION_PROVIDER_UNKNOWN', 'The subscription provider is unknown.');
    }
    return id;
  }

  function findSession(payload) {
    const id = payload.loginSessionId;
    if (typeof id !== 'string') return null;
    if (sessions.has(id)) return [id, sessions.get(id)];
    for (const [sessionId, session] of sessions) {
      if (session.requestId === id) return [sessionId, session];
    }
    return null;
  }

  function requireSession(payload) {
    const found = findSession(payload);
    if (!found) throw new SidecarError('LOGIN_SESSION_NOT_FOUND', 'The sign-in is unknown.');
    return found;
  }

  function item(providerId) {
    const provider = PROVIDERS[providerId];
    return {
      providerId,
      status: connected.has(providerId) ? 'connected' : 'disconnected',
      statusVerified: true,
      reasonCode: null,
      accountLabelRedacted: connected.has(providerId) ? 'u***@example.test' : null,
      email: connected.has(providerId) ? 'user@example.test' : null,
      accountId: connected.has(providerId) ? 'acct-123' : null,
      aliasOf: provider.aliasOf,
      availableModels: [{ modelId: `${providerId}-model`, displayName: `${provider.label} model`, tier: 'plus' }],
    };
  }

  function begin(providerId, requestId) {
    const loginSessionId = crypto.randomUUID();
    const provider = PROVIDERS[providerId];
    sessions.set(loginSessionId, { providerId, requestId, code: null });
    if (requestId !== undefined) note('begun', { requestId });
    return {
      providerId,
      status: 'pending',
      loginSessionId,
      externalState: 'awaiting-user',
      verificationUrl: VERIFICATION_URL,
      signInCode: 'ABCD-1234',
      nativeLoginHints: { manualCodeRequired: provider.manualCode, verificationUrl: VERIFICATION_URL },
    };
  }

  function wait(payload, providerKey) {
    const [loginSessionId, session] = requireSession(payload);
    if (PROVIDERS[session.providerId].manualCode && session.code === null) {
      return {
        [providerKey]: session.providerId,
        status: 'pending',
        loginSessionId,
        nativeLoginHints: { manualCodeRequired: true, verificationUrl: VERIFICATION_URL },
      };
    }
    sessions.delete(loginSessionId);
    connected.add(session.providerId);
    return { ...item(session.providerId), [providerKey]: session.providerId, loginSessionId, alreadyCompleted: false,
      accessToken: 'fake-access-token', refreshToken: 'fake-refresh-token' };
  }

  function legacyStatus(payload) {
    const providerId = providerOf(payload, 'provider');
    return { provider: providerId, installed: true, ...item(providerId) };
  }

  return {
    'subscription.list': () => ({ providers: Object.keys(PROVIDERS).map(item) }),
    'subscription.status.public': (payload) => item(providerOf(payload, 'providerId')),
    'subscription.disconnect': (payload) => {
      const providerId = providerOf(payload, 'providerId');
      connected.delete(providerId);
      return item(providerId);
    },
    'subscription.login.begin': (payload) => begin(providerOf(payload, 'providerId'), payload.requestId),
    'subscription.login.start': (payload) => {
      const started = begin(providerOf(payload, 'provider'), undefined);
      return { ...started, provider: started.providerId, mode: payload.mode, userCode: started.signInCode };
    },
    'subscription.login.page': (payload) => {
      const [loginSessionId, session] = requireSession(payload);
      return { providerId: session.providerId, loginSessionId, verificationUrl: VERIFICATION_URL };
    },
    'subscription.login.code': (payload) => {
      const [loginSessionId, session] = requireSession(payload);
      if (typeof payload.signInCode !== 'string') throw new SidecarError('INVALID_REQUEST', 'The code is missing.');
      session.code = payload.signInCode;
      note('codes', {
        loginSessionId,
        sha256: crypto.createHash('sha256').update(payload.signInCode, 'utf8').digest('hex'),
      });
      return { providerId: session.providerId, status: 'pending', loginSessionId };
    },
    'subscription.login.wait.public': (payload) => wait(payload, 'providerId'),
    'subscription.login.wait': (payload) => wait(payload, 'provider'),
    'subscription.login.cancel': (payload) => {
      const found = findSession(payload);
      const id = payload.loginSessionId;
      if (!found && !(typeof id === 'string' && cancelled.has(id))) {
        throw new SidecarError('LOGIN_SESSION_NOT_FOUND', 'The sign-in is unknown.');
      }
      let providerId = typeof payload.providerId === 'string' ? payload.providerId : '';
      if (found) {
        const [loginSessionId, session] = found;
        sessions.delete(loginSessionId);
        cancelled.add(loginSessionId);
        if (typeof session.requestId === 'string') cancelled.add(session.requestId);
        providerId = session.providerId;
        note('cancelled', { loginSessionId });
      }
      return { providerId, status: 'disconnected', reasonCode: 'LOGIN_CANCELLED', localCancelled: false };
    },
    'subscription.detect': legacyStatus,
    'subscription.status': legacyStatus,
    'subscription.surfaces': () => ({
      surfaces: Object.keys(PROVIDERS).map((provider) => ({ provider, available: true })),
    }),
    'subscription.models': (payload) => {
      const providerId = providerOf(payload, 'provider');
      return { provider: providerId, models: item(providerId).availableModels };
    },
    'subscription.logout': (payload) => {
      const providerId = providerOf(payload, 'provider');
      connected.delete(providerId);
      return { provider: providerId, status: 'disconnected' };
    },
    'subscription.run.start': (payload) => {
      const runId = crypto.randomUUID();
      runs.set(runId, { provider: payload.provider, status: 'running' });
      return { runId, status: 'running' };
    },
    'subscription.run.poll': (payload) => {
      const run = runs.get(payload.runId);
      if (!run) throw new SidecarError('RUN_NOT_FOUND', 'The run is unknown to this sidecar.');
      run.status = 'completed';
      return { runId: payload.runId, status: run.status, terminal: true, events: [] };
    },
    'subscription.run.abort': (payload) => {
      const run = runs.get(payload.runId);
      if (!run) throw new SidecarError('RUN_NOT_FOUND', 'The run is unknown to this sidecar.');
      run.status = 'aborted';
      return { runId: payload.runId, status: run.status };
    },
  };
};

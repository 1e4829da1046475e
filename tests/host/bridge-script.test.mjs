// The page side of the desktop agent bridge, run in a small fake window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptPath = process.env.VELMORA_BRIDGE_SCRIPT || path.join(here, '..', '..', 'src', 'host', 'bridge-script.js');
const source = fs.readFileSync(scriptPath, 'utf8');
const NOW = 1700000000000;

// The script as the host installs it.
function fill({ publicV1 = false, desktopDev = false, accountConfigured = true, credentialStorage = 'keychain' } = {}) {
  return source
    .replaceAll('__VELMORA_PUBLIC_V1__', String(publicV1))
    .replaceAll('__VELMORA_DESKTOP_DEV__', String(desktopDev))
    .replace('__VELMORA_ACCOUNT_CONFIGURED__', String(accountConfigured))
    .replace('__VELMORA_CREDENTIAL_STORAGE__', credentialStorage);
}

class FakeElement {
  constructor(tag) {
    this.tagName = tag;
    this.dataset = {};
    this.attributes = {};
    this.style = { cssText: '' };
    this.textContent = '';
    this.parent = null;
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((child) => child !== this);
    this.parent = null;
  }
}

// A page with the bridge script loaded. Timers are manual: tick(ms) runs them.
function loadPage({ lang = 'en', body = true, root = true, preset = {}, post, ...values } = {}) {
  const posted = [];
  const windowEvents = [];
  const documentEvents = [];
  const page = body
    ? {
        children: [],
        appendChild(element) {
          element.parent = this;
          this.children.push(element);
          return element;
        },
      }
    : null;
  const document = {
    documentElement: root ? { dataset: {}, lang } : null,
    body: page,
    createElement: (tag) => new FakeElement(tag),
    querySelector(selector) {
      assert.equal(selector, '[data-velmora-desktop-agent-audit]');
      return (page && page.children.find((child) => child.dataset.velmoraDesktopAgentAudit)) || null;
    },
    dispatchEvent(event) {
      documentEvents.push(event);
      return true;
    },
  };
  const window = {
    ...preset,
    webkit: {
      messageHandlers: {
        velmoraDesktopAgentNative: {
          postMessage(message) {
            if (post) post(message);
            posted.push(message);
          },
        },
      },
    },
    dispatchEvent(event) {
      windowEvents.push(event);
      return true;
    },
  };
  let clock = 0;
  let timers = [];
  let nextTimer = 1;
  const setTimeout = (fn, ms) => {
    const id = nextTimer++;
    timers.push({ id, at: clock + ms, fn });
    return id;
  };
  const clearTimeout = (id) => {
    timers = timers.filter((timer) => timer.id !== id);
  };
  const tick = (ms) => {
    clock += ms;
    const due = timers.filter((timer) => timer.at <= clock);
    timers = timers.filter((timer) => timer.at > clock);
    for (const timer of due) timer.fn();
  };
  class CustomEvent {
    constructor(type, init = {}) {
      this.type = type;
      this.detail = init.detail === undefined ? null : init.detail;
    }
  }
  const context = vm.createContext({
    window,
    document,
    CustomEvent,
    setTimeout,
    clearTimeout,
    Date: { now: () => NOW },
  });
  vm.runInContext(fill(values), context);
  return { window, document, page, posted, windowEvents, documentEvents, tick, api: window.velmoraDesktopAgent };
}

const json = (value) => JSON.stringify(value);

// Every page function and how it turns its parameters into "args".
const objectOrEmpty = (input) => [input !== null && typeof input === 'object' ? input : {}];
const positional = (names) => (...params) => [Object.fromEntries(names.map((name, i) => [name, params[i]]))];
const shapes = [
  [
    () => [],
    [
      'capabilities', 'listScheduledTasks', 'scheduledTasksRendererReady', 'toolPermissionModes',
      'listMcpConfigurations', 'listSkills', 'discoverHostSkills', 'importSkill', 'runtimeDescriptor',
      'runtimeStatus', 'getDiagnosticsPreferences', 'getLaunchAtLogin', 'openLoginItemsSettings',
      'getUpdateStatus', 'checkForUpdates', 'installUpdate', 'downloadUpdate', 'cancelUpdate',
      'copyRedactedDiagnostics', 'revealDiagnosticsFolder', 'restartLocalAgent', 'getPiAuthority',
      'getPiModels', 'listWorkspaceProjects',
      'resourceTrendsStatus', 'systemPermissionStatus', 'openFullDiskAccessSettings',
      'requestNotificationPermission', 'chooseImagesForText', 'reconcileIdleRuns',
    ],
  ],
  [
    objectOrEmpty,
    [
      'queryResourceTrends', 'saveScheduledTask', 'setScheduledTaskEnabled', 'removeScheduledTask',
      'runScheduledTaskNow', 'failScheduledTaskBeforeDispatch', 'revealUserApiKey', 'getToolPermissionMode',
      'setToolPermissionMode', 'getToolPermission', 'setToolPermission', 'notifyTaskComplete', 'listNativePiMcp',
      'saveMcpConfiguration', 'removeMcpConfiguration', 'findHostSkill', 'readHostSkillResource',
      'installCatalogSkill', 'subscriptionStartRun', 'spaceSyncAction', 'setUpdatePreferences',
      'recordRunTransportIssue', 'startRun', 'putUserModel', 'testUserModel', 'generateConversationTitle',
      'setWindowChrome',
    ],
  ],
  [
    (input) => [input],
    [
      'extractKnowledgePDF', 'claimAppLibraryWrite', 'connectMcp', 'connectNativePiMcp', 'disconnectNativePiMcp',
      'nativePiMcpStatus', 'pasteNativePiMcpCallback', 'disconnectMcp', 'mcpStatus', 'callMcpTool',
      'quoteInspirationContent', 'getInspirationContentPreview', 'createInspirationContent',
      'getInspirationContent', 'reconcileInspirationContent', 'recognizeInspirationContentImage',
      'quoteInspirationTranscript', 'createInspirationTranscript', 'getInspirationTranscript',
      'pollInspirationTranscript', 'setWindowDragRegion', 'exportCopyPDF',
    ],
  ],
  [
    (input) => [input || {}],
    ['readRunDiagnostics', 'discoverUserModels', 'deleteUserModel', 'retryLastFailed', 'retryInterruptedRun'],
  ],
  [
    (input) => (input === undefined ? [] : input),
    [
      'accountRequest', 'browseWorkspace', 'openWorkspaceFile', 'chooseWorkspace', 'renameWorkspaceProject',
      'removeWorkspaceProject', 'bindWorkspaceProject',
    ],
  ],
  [() => [{}], ['listSubscriptionProviders', 'subscriptionSurfaces']],
  [positional(['names']), ['takeDroppedFiles']],
  [positional(['theme']), ['setPresentationTheme']],
  [positional(['enabled']), ['setDiagnosticsPreferences']],
  [(enabled) => [{ enabled: enabled === true }], ['setLaunchAtLogin']],
  [positional(['text']), ['writeClipboardText']],
  [positional(['provider', 'account']), ['providerCredentialStatus', 'deleteUserApiKey']],
  [positional(['provider', 'secret', 'account']), ['storeUserApiKey']],
  [positional(['providerId']), ['getSubscriptionStatus', 'disconnectSubscription']],
  [positional(['providerId', 'requestId']), ['beginSubscriptionLogin']],
  [
    positional(['providerId', 'loginSessionId']),
    ['waitSubscriptionLogin', 'cancelSubscriptionLogin', 'openSubscriptionLoginPage'],
  ],
  [positional(['providerId', 'loginSessionId', 'signInCode']), ['submitSubscriptionLoginCode']],
  [
    positional(['provider']),
    ['subscriptionLoginAvailability', 'subscriptionDetect', 'subscriptionStatus', 'subscriptionLogout',
      'subscriptionListModels'],
  ],
  [positional(['provider', 'mode']), ['subscriptionStartLogin']],
  [positional(['provider', 'loginSessionId']), ['subscriptionWaitForLogin']],
  [positional(['runId', 'flags', 'provider']), ['subscriptionPollRun', 'subscriptionAbortRun']],
  [positional(['runId', 'generation', 'afterSequence']), ['pollEvents', 'inspectRun']],
  [positional(['runId', 'reason', 'generation']), ['abortRun']],
  [(kind, locale) => (locale ? { kind, locale } : { kind }), ['openLegalDocument']],
  [(provider) => ({ provider }), ['signInWithProvider']],
];

const parameterSets = [
  [],
  [undefined],
  [null],
  [{ a: 1 }],
  [[1, 2]],
  ['text'],
  [0],
  [true],
  [false],
  ['', ''],
  ['p1', 'p2', 'p3'],
  [{ b: 2 }, 'second', 3],
];

test('the API has exactly the 122 page functions', () => {
  const { api } = loadPage();
  const functions = Object.keys(api).filter((key) => typeof api[key] === 'function');
  const listed = shapes.flatMap(([, names]) => names);
  assert.equal(listed.length, 122);
  assert.equal(new Set(listed).size, 122);
  assert.deepEqual([...functions].sort(), [...listed].sort());
});

test('each function posts its own method with the args of its shape', () => {
  for (const [expectedArgs, names] of shapes) {
    for (const name of names) {
      const page = loadPage();
      parameterSets.forEach((params, index) => {
        const label = `${name}(${params.map((p) => json(p)).join(', ')})`;
        const promise = page.api[name](...params);
        assert.equal(typeof promise.then, 'function', label);
        assert.equal(page.posted.length, index + 1, label);
        const message = page.posted[index];
        assert.deepEqual(Object.keys(message), ['id', 'method', 'args'], label);
        assert.equal(message.method, name, label);
        assert.equal(message.id, `native-${NOW}-${index + 1}`, label);
        const expected = expectedArgs(...params);
        assert.equal(json(message.args), json(expected), label);
        // The page's own object is passed on, not a copy.
        if (expected === params[0]) assert.equal(message.args, params[0], label);
        else if (Array.isArray(expected) && expected[0] === params[0]) assert.equal(message.args[0], params[0], label);
      });
    }
  }
});

test('setLaunchAtLogin sends true only for the boolean true', () => {
  for (const [value, expected] of [[true, true], ['true', false], [1, false], [undefined, false]]) {
    const page = loadPage();
    page.api.setLaunchAtLogin(value);
    assert.deepEqual(json(page.posted[0].args), json([{ enabled: expected }]));
  }
});

test('openLegalDocument leaves out an empty or missing locale', () => {
  for (const [locale, expected] of [[undefined, { kind: 'terms' }], ['', { kind: 'terms' }], ['zh', { kind: 'terms', locale: 'zh' }]]) {
    const page = loadPage();
    page.api.openLegalDocument('terms', locale);
    assert.equal(json(page.posted[0].args), json(expected));
  }
});

test('call ids count up per page load', () => {
  const page = loadPage();
  page.api.runtimeStatus();
  page.api.capabilities();
  page.api.startRun({});
  assert.deepEqual(page.posted.map((m) => m.id), [`native-${NOW}-1`, `native-${NOW}-2`, `native-${NOW}-3`]);
  const reloaded = loadPage();
  reloaded.api.runtimeStatus();
  assert.equal(reloaded.posted[0].id, `native-${NOW}-1`);
});

test('a success reply resolves its own call once', async () => {
  const page = loadPage();
  const first = page.api.runtimeStatus();
  const second = page.api.capabilities();
  page.window.__velmoraDesktopAgentReceive({ id: page.posted[1].id, ok: true, result: { tools: [] } });
  page.window.__velmoraDesktopAgentReceive({ id: page.posted[0].id, ok: 1, result: 'status' });
  page.window.__velmoraDesktopAgentReceive({ id: page.posted[0].id, ok: false, error: { code: 'LATE' } });
  page.window.__velmoraDesktopAgentReceive({ id: 'native-0-99', ok: true, result: 'unknown' });
  page.window.__velmoraDesktopAgentReceive(null);
  page.window.__velmoraDesktopAgentReceive(undefined);
  assert.equal(await first, 'status');
  assert.equal(json(await second), json({ tools: [] }));
});

test('a failure reply rejects with the code, message and account members', async () => {
  const cases = [
    [{ code: 'IPC_TIMEOUT', message: 'Timed out.' }, { code: 'IPC_TIMEOUT', message: 'Timed out.' }],
    [{}, { code: 'DESKTOP_AGENT_FAILED', message: 'Desktop agent failed.' }],
    [{ code: '', message: '' }, { code: 'DESKTOP_AGENT_FAILED', message: 'Desktop agent failed.' }],
    [undefined, { code: 'DESKTOP_AGENT_FAILED', message: 'Desktop agent failed.' }],
    [
      { code: 'ACCOUNT_NETWORK_FAILED', message: 'x', status: 503, networkCode: -1009, systemCode: 7, other: 1 },
      { code: 'ACCOUNT_NETWORK_FAILED', message: 'x', status: 503, networkCode: -1009, systemCode: 7 },
    ],
    [
      { code: 'c', message: 'm', status: '503', networkCode: 1.5, systemCode: null },
      { code: 'c', message: 'm' },
    ],
    [
      { code: 'c', message: 'm', resourceTrendInvalidation: { at: 1 } },
      { code: 'c', message: 'm', resourceTrendInvalidation: { at: 1 } },
    ],
    [{ code: 'c', message: 'm', resourceTrendInvalidation: 0 }, { code: 'c', message: 'm' }],
  ];
  for (const [error, expected] of cases) {
    const page = loadPage();
    const promise = page.api.runtimeStatus();
    page.window.__velmoraDesktopAgentReceive({ id: page.posted[0].id, ok: false, error });
    const failure = await promise.then(
      () => assert.fail('resolved'),
      (e) => e,
    );
    assert.equal(Object.prototype.toString.call(failure), '[object Error]');
    const seen = { code: failure.code, message: failure.message };
    for (const key of ['status', 'networkCode', 'systemCode', 'resourceTrendInvalidation']) {
      if (key in failure) seen[key] = failure[key];
    }
    assert.equal(json(seen), json(expected), json(error));
    assert.equal('other' in failure, false);
  }
});

test('an expired session is announced except for the sign-in calls', async () => {
  for (const [name, announced] of [['startRun', true], ['runtimeStatus', true], ['accountRequest', false], ['signInWithProvider', false]]) {
    const page = loadPage();
    const promise = page.api[name]({});
    page.window.__velmoraDesktopAgentReceive({
      id: page.posted[0].id,
      ok: false,
      error: { code: 'authentication_required', message: 'Sign in to Velmora first.' },
    });
    await promise.catch(() => {});
    const events = page.documentEvents.map((e) => e.type);
    assert.deepEqual(events, announced ? ['velmora-account-session-expired'] : [], name);
  }
});

test('a post that throws rejects the call and leaves nothing pending', async () => {
  const page = loadPage({
    post() {
      throw new Error('no handler');
    },
  });
  await assert.rejects(page.api.runtimeStatus(), /no handler/);
});

test('native events become DOM events', () => {
  const page = loadPage();
  const event = { kind: 'scheduled_tasks_changed', snapshot: {} };
  page.window.__velmoraDesktopAgentNativeEvent(event);
  assert.equal(page.windowEvents.length, 1);
  assert.equal(page.windowEvents[0].type, 'velmora:desktop-agent-event');
  assert.equal(page.windowEvents[0].detail, event);
  assert.equal(page.page.children.length, 0);
});

test('a sidecar restart shows the reconnect notice for 3.2 s, restarted by another', () => {
  const page = loadPage();
  page.window.__velmoraDesktopAgentNativeEvent({ kind: 'sidecar_restarted', generation: 2 });
  assert.equal(page.page.children.length, 1);
  const notice = page.page.children[0];
  assert.equal(notice.tagName, 'section');
  assert.equal(notice.dataset.velmoraDesktopAgentAudit, 'true');
  assert.equal(notice.attributes.role, 'status');
  assert.equal(notice.attributes['aria-live'], 'polite');
  assert.equal(
    notice.style.cssText,
    'position:fixed;right:16px;bottom:16px;z-index:100;max-width:320px;padding:10px 12px;' +
      'border:1px solid var(--border);border-radius:10px;background:var(--surface-1,#fff);' +
      'color:var(--text-primary,#292724);font:13px/1.4 -apple-system,BlinkMacSystemFont,sans-serif;' +
      'pointer-events:none',
  );
  assert.equal(notice.textContent, 'Reconnecting to the local agent…');

  page.tick(3000);
  page.window.__velmoraDesktopAgentNativeEvent({ kind: 'sidecar_restarted', generation: 3 });
  assert.equal(page.page.children.length, 1, 'the same notice is reused');
  page.tick(3000);
  assert.equal(page.page.children.length, 1, 'the second event restarted the 3.2 s');
  page.tick(200);
  assert.equal(page.page.children.length, 0);
  assert.equal(page.windowEvents.length, 2);
});

test('the notice speaks Chinese to a Chinese page and needs a body', () => {
  const chinese = loadPage({ lang: 'zh-CN' });
  chinese.window.__velmoraDesktopAgentNativeEvent({ kind: 'sidecar_restarted' });
  assert.equal(chinese.page.children[0].textContent, '正在重新连接本地 Agent…');

  const bodiless = loadPage({ body: false });
  bodiless.window.__velmoraDesktopAgentNativeEvent({ kind: 'sidecar_restarted' });
  assert.equal(bodiless.windowEvents.length, 1);

  const page = loadPage();
  for (const event of [{ kind: 'sidecar_ready' }, null, 'sidecar_restarted']) {
    page.window.__velmoraDesktopAgentNativeEvent(event);
  }
  assert.equal(page.page.children.length, 0);
});

test('the globals are frozen and cannot be replaced', () => {
  const page = loadPage({ publicV1: true, desktopDev: false, accountConfigured: false, credentialStorage: 'private-file' });
  const { window } = page;
  for (const name of ['__VELMORA_BOOT_CONFIG__', 'velmoraDesktopAgent', '__velmoraDesktopAgentReceive', '__velmoraDesktopAgentNativeEvent']) {
    const descriptor = Object.getOwnPropertyDescriptor(window, name);
    assert.ok(descriptor, name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.configurable, false, name);
    assert.throws(() => {
      'use strict';
      window[name] = {};
    }, TypeError);
  }
  assert.ok(Object.isFrozen(window.__VELMORA_BOOT_CONFIG__));
  assert.ok(Object.isFrozen(window.velmoraDesktopAgent));
  assert.equal(
    json(window.__VELMORA_BOOT_CONFIG__),
    json({ runtimeMode: 'desktop-packaged', publicV1: true, desktopDev: false }),
  );
  const { api } = page;
  assert.equal(api.accountConfigured, false);
  assert.equal(api.credentialStorage, 'private-file');
  assert.equal(api.accountBackend, 'cloud');
  assert.throws(() => {
    'use strict';
    api.runtimeStatus = () => 'spoofed';
  }, TypeError);
  assert.equal(page.document.documentElement.dataset.velmoraDesktopApp, 'true');
});

test('an existing boot configuration is kept, and a page without a root element still loads', () => {
  const preset = { __VELMORA_BOOT_CONFIG__: { runtimeMode: 'page-owned' } };
  const page = loadPage({ preset, root: false });
  assert.equal(page.window.__VELMORA_BOOT_CONFIG__.runtimeMode, 'page-owned');
  assert.equal(typeof page.api.runtimeStatus, 'function');
});

// The page side of the desktop agent bridge, injected into the main frame at
// document start. The host fills in the four upper-case markers below (two
// booleans of the boot configuration, whether an account service is
// configured, and the credential storage name) before it installs the text.
(() => {
  'use strict';

  if (!('__VELMORA_BOOT_CONFIG__' in window)) {
    Object.defineProperty(window, '__VELMORA_BOOT_CONFIG__', {
      value: Object.freeze({
        runtimeMode: 'desktop-packaged',
        publicV1: __VELMORA_PUBLIC_V1__,
        desktopDev: __VELMORA_DESKTOP_DEV__,
      }),
      writable: false,
      configurable: false,
    });
  }

  try {
    document.documentElement.dataset.velmoraDesktopApp = 'true';
  } catch (_) {
    // No root element yet; the attribute is a hint only.
  }

  const pending = new Map();
  let sequence = 0;

  const call = (method, args = []) =>
    new Promise((resolve, reject) => {
      const id = `native-${Date.now()}-${++sequence}`;
      pending.set(id, { resolve, reject, method });
      try {
        window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({ id, method, args });
      } catch (error) {
        pending.delete(id);
        throw error;
      }
    });

  const receive = (response) => {
    const id = response && response.id;
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (response.ok) {
      entry.resolve(response.result);
      return;
    }
    const failure = response.error || {};
    const error = new Error(failure.message || 'Desktop agent failed.');
    error.code = failure.code || 'DESKTOP_AGENT_FAILED';
    if (
      error.code === 'authentication_required' &&
      entry.method !== 'accountRequest' &&
      entry.method !== 'signInWithProvider'
    ) {
      document.dispatchEvent(new CustomEvent('velmora-account-session-expired'));
    }
    for (const key of ['status', 'networkCode', 'systemCode']) {
      if (Number.isInteger(failure[key])) error[key] = failure[key];
    }
    // A permission mode in force although the change was not saved.
    if (typeof failure.mode === 'string') error.mode = failure.mode;
    if (failure.resourceTrendInvalidation) {
      error.resourceTrendInvalidation = failure.resourceTrendInvalidation;
    }
    entry.reject(error);
  };

  let noticeTimer = null;
  const showReconnectNotice = (event) => {
    if (!document.body || !event || event.kind !== 'sidecar_restarted') return;
    let notice = document.querySelector('[data-velmora-desktop-agent-audit]');
    if (!notice) {
      notice = document.createElement('section');
      notice.dataset.velmoraDesktopAgentAudit = 'true';
      notice.setAttribute('role', 'status');
      notice.setAttribute('aria-live', 'polite');
      notice.style.cssText =
        'position:fixed;right:16px;bottom:16px;z-index:100;max-width:320px;padding:10px 12px;' +
        'border:1px solid var(--border);border-radius:10px;background:var(--surface-1,#fff);' +
        'color:var(--text-primary,#292724);font:13px/1.4 -apple-system,BlinkMacSystemFont,sans-serif;' +
        'pointer-events:none';
      document.body.appendChild(notice);
    }
    const lang = (document.documentElement && document.documentElement.lang) || '';
    notice.textContent = lang.startsWith('zh') ? '正在重新连接本地 Agent…' : 'Reconnecting to the local agent…';
    clearTimeout(noticeTimer);
    const shown = notice;
    noticeTimer = setTimeout(() => {
      noticeTimer = null;
      shown.remove();
    }, 3200);
  };

  const nativeEvent = (event) => {
    window.dispatchEvent(new CustomEvent('velmora:desktop-agent-event', { detail: event }));
    showReconnectNotice(event);
  };

  Object.defineProperty(window, '__velmoraDesktopAgentReceive', {
    value: receive,
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__velmoraDesktopAgentNativeEvent', {
    value: nativeEvent,
    writable: false,
    configurable: false,
  });

  // [input] for a non-null object (arrays included), else [{}].
  const objectArgs = (input) => [input !== null && typeof input === 'object' ? input : {}];

  const api = {
    accountConfigured: __VELMORA_ACCOUNT_CONFIGURED__,
    credentialStorage: '__VELMORA_CREDENTIAL_STORAGE__',
    accountBackend: 'cloud',

    capabilities: () => call('capabilities'),
    listScheduledTasks: () => call('listScheduledTasks'),
    scheduledTasksRendererReady: () => call('scheduledTasksRendererReady'),
    toolPermissionModes: () => call('toolPermissionModes'),
    listMcpConfigurations: () => call('listMcpConfigurations'),
    listSkills: () => call('listSkills'),
    discoverHostSkills: () => call('discoverHostSkills'),
    importSkill: () => call('importSkill'),
    runtimeDescriptor: () => call('runtimeDescriptor'),
    runtimeStatus: () => call('runtimeStatus'),
    getDiagnosticsPreferences: () => call('getDiagnosticsPreferences'),
    getLaunchAtLogin: () => call('getLaunchAtLogin'),
    openLoginItemsSettings: () => call('openLoginItemsSettings'),
    getUpdateStatus: () => call('getUpdateStatus'),
    checkForUpdates: () => call('checkForUpdates'),
    installUpdate: () => call('installUpdate'),
    downloadUpdate: () => call('downloadUpdate'),
    cancelUpdate: () => call('cancelUpdate'),
    copyRedactedDiagnostics: () => call('copyRedactedDiagnostics'),
    revealDiagnosticsFolder: () => call('revealDiagnosticsFolder'),
    restartLocalAgent: () => call('restartLocalAgent'),
    getPiAuthority: () => call('getPiAuthority'),
    getPiModels: () => call('getPiModels'),
    listWorkspaceProjects: () => call('listWorkspaceProjects'),

    resourceTrendsStatus: () => call('resourceTrendsStatus', []),
    systemPermissionStatus: () => call('systemPermissionStatus', []),
    openFullDiskAccessSettings: () => call('openFullDiskAccessSettings', []),
    requestNotificationPermission: () => call('requestNotificationPermission', []),
    chooseImagesForText: () => call('chooseImagesForText', []),
    reconcileIdleRuns: () => call('reconcileIdleRuns', []),

    queryResourceTrends: (input) => call('queryResourceTrends', objectArgs(input)),
    saveScheduledTask: (input) => call('saveScheduledTask', objectArgs(input)),
    setScheduledTaskEnabled: (input) => call('setScheduledTaskEnabled', objectArgs(input)),
    removeScheduledTask: (input) => call('removeScheduledTask', objectArgs(input)),
    runScheduledTaskNow: (input) => call('runScheduledTaskNow', objectArgs(input)),
    failScheduledTaskBeforeDispatch: (input) => call('failScheduledTaskBeforeDispatch', objectArgs(input)),
    revealUserApiKey: (input) => call('revealUserApiKey', objectArgs(input)),
    getToolPermissionMode: (input) => call('getToolPermissionMode', objectArgs(input)),
    setToolPermissionMode: (input) => call('setToolPermissionMode', objectArgs(input)),
    getToolPermission: (input) => call('getToolPermission', objectArgs(input)),
    setToolPermission: (input) => call('setToolPermission', objectArgs(input)),
    notifyTaskComplete: (input) => call('notifyTaskComplete', objectArgs(input)),
    listNativePiMcp: (input) => call('listNativePiMcp', objectArgs(input)),
    saveMcpConfiguration: (input) => call('saveMcpConfiguration', objectArgs(input)),
    removeMcpConfiguration: (input) => call('removeMcpConfiguration', objectArgs(input)),
    findHostSkill: (input) => call('findHostSkill', objectArgs(input)),
    readHostSkillResource: (input) => call('readHostSkillResource', objectArgs(input)),
    installCatalogSkill: (input) => call('installCatalogSkill', objectArgs(input)),
    subscriptionStartRun: (input) => call('subscriptionStartRun', objectArgs(input)),
    spaceSyncAction: (input) => call('spaceSyncAction', objectArgs(input)),
    setUpdatePreferences: (input) => call('setUpdatePreferences', objectArgs(input)),
    recordRunTransportIssue: (input) => call('recordRunTransportIssue', objectArgs(input)),
    startRun: (input) => call('startRun', objectArgs(input)),
    putUserModel: (input) => call('putUserModel', objectArgs(input)),
    testUserModel: (input) => call('testUserModel', objectArgs(input)),
    generateConversationTitle: (input) => call('generateConversationTitle', objectArgs(input)),
    setWindowChrome: (chrome) => call('setWindowChrome', objectArgs(chrome)),

    extractKnowledgePDF: (input) => call('extractKnowledgePDF', [input]),
    claimAppLibraryWrite: (input) => call('claimAppLibraryWrite', [input]),
    connectMcp: (input) => call('connectMcp', [input]),
    connectNativePiMcp: (input) => call('connectNativePiMcp', [input]),
    disconnectNativePiMcp: (input) => call('disconnectNativePiMcp', [input]),
    nativePiMcpStatus: (input) => call('nativePiMcpStatus', [input]),
    pasteNativePiMcpCallback: (input) => call('pasteNativePiMcpCallback', [input]),
    disconnectMcp: (input) => call('disconnectMcp', [input]),
    mcpStatus: (input) => call('mcpStatus', [input]),
    callMcpTool: (input) => call('callMcpTool', [input]),
    quoteInspirationContent: (input) => call('quoteInspirationContent', [input]),
    getInspirationContentPreview: (input) => call('getInspirationContentPreview', [input]),
    createInspirationContent: (input) => call('createInspirationContent', [input]),
    getInspirationContent: (input) => call('getInspirationContent', [input]),
    reconcileInspirationContent: (input) => call('reconcileInspirationContent', [input]),
    recognizeInspirationContentImage: (input) => call('recognizeInspirationContentImage', [input]),
    quoteInspirationTranscript: (input) => call('quoteInspirationTranscript', [input]),
    createInspirationTranscript: (input) => call('createInspirationTranscript', [input]),
    getInspirationTranscript: (input) => call('getInspirationTranscript', [input]),
    pollInspirationTranscript: (input) => call('pollInspirationTranscript', [input]),
    setWindowDragRegion: (payload) => call('setWindowDragRegion', [payload]),
    exportCopyPDF: (document) => call('exportCopyPDF', [document]),

    readRunDiagnostics: (input) => call('readRunDiagnostics', [input || {}]),
    discoverUserModels: (input) => call('discoverUserModels', [input || {}]),
    deleteUserModel: (input) => call('deleteUserModel', [input || {}]),
    retryLastFailed: (input) => call('retryLastFailed', [input || {}]),
    retryInterruptedRun: (input) => call('retryInterruptedRun', [input || {}]),

    accountRequest: (input) => call('accountRequest', input),
    browseWorkspace: (input) => call('browseWorkspace', input),
    openWorkspaceFile: (input) => call('openWorkspaceFile', input),
    chooseWorkspace: (input) => call('chooseWorkspace', input),
    renameWorkspaceProject: (input) => call('renameWorkspaceProject', input),
    removeWorkspaceProject: (input) => call('removeWorkspaceProject', input),
    bindWorkspaceProject: (input) => call('bindWorkspaceProject', input),

    listSubscriptionProviders: () => call('listSubscriptionProviders', [{}]),
    subscriptionSurfaces: () => call('subscriptionSurfaces', [{}]),

    takeDroppedFiles: (names) => call('takeDroppedFiles', [{ names }]),
    setPresentationTheme: (theme) => call('setPresentationTheme', [{ theme }]),
    setDiagnosticsPreferences: (enabled) => call('setDiagnosticsPreferences', [{ enabled }]),
    setLaunchAtLogin: (enabled) => call('setLaunchAtLogin', [{ enabled: enabled === true }]),
    writeClipboardText: (text) => call('writeClipboardText', [{ text }]),
    providerCredentialStatus: (provider, account) => call('providerCredentialStatus', [{ provider, account }]),
    deleteUserApiKey: (provider, account) => call('deleteUserApiKey', [{ provider, account }]),
    storeUserApiKey: (provider, secret, account) => call('storeUserApiKey', [{ provider, secret, account }]),
    getSubscriptionStatus: (providerId) => call('getSubscriptionStatus', [{ providerId }]),
    disconnectSubscription: (providerId) => call('disconnectSubscription', [{ providerId }]),
    beginSubscriptionLogin: (providerId, requestId) => call('beginSubscriptionLogin', [{ providerId, requestId }]),
    waitSubscriptionLogin: (providerId, loginSessionId) =>
      call('waitSubscriptionLogin', [{ providerId, loginSessionId }]),
    cancelSubscriptionLogin: (providerId, loginSessionId) =>
      call('cancelSubscriptionLogin', [{ providerId, loginSessionId }]),
    openSubscriptionLoginPage: (providerId, loginSessionId) =>
      call('openSubscriptionLoginPage', [{ providerId, loginSessionId }]),
    submitSubscriptionLoginCode: (providerId, loginSessionId, signInCode) =>
      call('submitSubscriptionLoginCode', [{ providerId, loginSessionId, signInCode }]),
    subscriptionLoginAvailability: (provider) => call('subscriptionLoginAvailability', [{ provider }]),
    subscriptionDetect: (provider) => call('subscriptionDetect', [{ provider }]),
    subscriptionStatus: (provider) => call('subscriptionStatus', [{ provider }]),
    subscriptionLogout: (provider) => call('subscriptionLogout', [{ provider }]),
    subscriptionListModels: (provider) => call('subscriptionListModels', [{ provider }]),
    subscriptionStartLogin: (provider, mode) => call('subscriptionStartLogin', [{ provider, mode }]),
    subscriptionWaitForLogin: (provider, loginSessionId) =>
      call('subscriptionWaitForLogin', [{ provider, loginSessionId }]),
    subscriptionPollRun: (runId, flags, provider) => call('subscriptionPollRun', [{ runId, flags, provider }]),
    subscriptionAbortRun: (runId, flags, provider) => call('subscriptionAbortRun', [{ runId, flags, provider }]),
    pollEvents: (runId, generation, afterSequence) => call('pollEvents', [{ runId, generation, afterSequence }]),
    inspectRun: (runId, generation, afterSequence) => call('inspectRun', [{ runId, generation, afterSequence }]),
    abortRun: (runId, reason, generation) => call('abortRun', [{ runId, reason, generation }]),

    openLegalDocument: (kind, locale) => call('openLegalDocument', locale ? { kind, locale } : { kind }),
    signInWithProvider: (provider) => call('signInWithProvider', { provider }),
  };

  Object.defineProperty(window, 'velmoraDesktopAgent', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
  });
})();

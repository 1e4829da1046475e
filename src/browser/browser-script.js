// The page side of the agent browser's bridge, injected into the main frame
// of the shell page at document start. `window.velmoraBrowser.request(command,
// payload)` posts {id, command, payload} to the native handler and returns a
// promise of the reply's result; the native side answers through
// `window.__velmoraBrowserReceive(response)`. A request gives up after
// 15 s (10 min for "importCookies", which waits for the user) with
// "browser_request_expired".
(() => {
  'use strict';

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoraBrowser;
  if (!handler || Object.prototype.hasOwnProperty.call(window, 'velmoraBrowser')) return;
  // Taken now, before any page script could replace them.
  const post = handler.postMessage.bind(handler);
  const random = crypto.getRandomValues.bind(crypto);
  const schedule = setTimeout;
  const cancel = clearTimeout;
  const pending = new Map();

  const makeId = () => {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = random(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  };

  const request = (command, payload = {}) =>
    new Promise((resolve, reject) => {
      const id = makeId();
      const timeout = command === 'importCookies' ? 600000 : 15000;
      const timer = schedule(() => {
        pending.delete(id);
        reject(new Error('browser_request_expired'));
      }, timeout);
      pending.set(id, { resolve, reject, timer });
      try {
        post({ id, command, payload });
      } catch (error) {
        pending.delete(id);
        cancel(timer);
        reject(error);
      }
    });

  const receive = (response) => {
    const id = response && response.id;
    if (id === undefined || id === null) return;
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    cancel(entry.timer);
    if (response.ok === true) {
      entry.resolve(response.result);
      return;
    }
    entry.reject(new Error(response.error || 'browser_failed'));
  };

  Object.defineProperty(window, 'velmoraBrowser', {
    value: Object.freeze({ request }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__velmoraBrowserReceive', {
    value: receive,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

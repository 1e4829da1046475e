// The page side of the agent browser's bridge, run in a small fake window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptPath = process.env.VELMORA_BROWSER_SCRIPT || path.join(here, '..', '..', 'src', 'browser', 'browser-script.js');
const source = fs.readFileSync(scriptPath, 'utf8');

// A main frame with the script loaded. Timers are manual: tick(ms) runs them.
function loadPage({ randomUUID = true } = {}) {
  const posted = [];
  let now = 0;
  let timers = [];
  let nextTimer = 1;
  const crypto = {
    getRandomValues: (array) => webcrypto.getRandomValues(array),
    ...(randomUUID ? { randomUUID: () => webcrypto.randomUUID() } : {}),
  };
  const window = {
    webkit: { messageHandlers: { velmoraBrowser: { postMessage: (body) => posted.push(structuredClone(body)) } } },
  };
  const context = vm.createContext({
    window,
    crypto,
    setTimeout: (fn, ms) => {
      const id = nextTimer++;
      timers.push({ id, at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => {
      timers = timers.filter((timer) => timer.id !== id);
    },
    Object,
    Map,
    Promise,
    Error,
    Array,
    Uint8Array,
  });
  window.window = window;
  vm.runInContext(source, context);
  return {
    window,
    posted,
    tick(ms) {
      now += ms;
      const due = timers.filter((timer) => timer.at <= now);
      timers = timers.filter((timer) => timer.at > now);
      for (const timer of due) timer.fn();
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

test('a request posts its id, command and payload and resolves with the result', async () => {
  const page = loadPage();
  const pending = page.window.velmoraBrowser.request('state');
  assert.equal(page.posted.length, 1);
  const { id, command, payload } = page.posted[0];
  assert.match(id, UUID);
  assert.equal(command, 'state');
  assert.deepEqual(payload, {});
  page.window.__velmoraBrowserReceive({ id, ok: true, result: { state: { ready: true } }, error: '' });
  assert.deepEqual(await pending, { state: { ready: true } });
});

test('ids are UUIDs without randomUUID too', () => {
  const page = loadPage({ randomUUID: false });
  page.window.velmoraBrowser.request('state');
  page.window.velmoraBrowser.request('state');
  assert.match(page.posted[0].id, UUID);
  assert.notEqual(page.posted[0].id, page.posted[1].id);
});

test('failures reject with the code, or browser_failed without one', async () => {
  const page = loadPage();
  const coded = page.window.velmoraBrowser.request('navigate', { url: 'ftp://x' });
  const bare = page.window.velmoraBrowser.request('navigate', {});
  page.window.__velmoraBrowserReceive({ id: page.posted[0].id, ok: false, result: {}, error: 'browser_invalid_url' });
  page.window.__velmoraBrowserReceive({ id: page.posted[1].id, ok: false, result: {}, error: '' });
  await assert.rejects(coded, { message: 'browser_invalid_url' });
  await assert.rejects(bare, { message: 'browser_failed' });
});

test('requests expire after 15 s, cookie imports after 10 minutes; late replies are ignored', async () => {
  const page = loadPage();
  const state = page.window.velmoraBrowser.request('state');
  const imported = page.window.velmoraBrowser.request('importCookies');
  let importSettled = false;
  imported.catch(() => {}).finally(() => { importSettled = true; });
  page.tick(14999);
  await settle();
  page.tick(1);
  await assert.rejects(state, { message: 'browser_request_expired' });
  page.window.__velmoraBrowserReceive({ id: page.posted[0].id, ok: true, result: { late: true }, error: '' });
  page.tick(600000 - 15000 - 1);
  await settle();
  assert.equal(importSettled, false);
  page.tick(1);
  await assert.rejects(imported, { message: 'browser_request_expired' });
});

test('unknown, missing and repeated replies change nothing', async () => {
  const page = loadPage();
  const pending = page.window.velmoraBrowser.request('state');
  page.window.__velmoraBrowserReceive(undefined);
  page.window.__velmoraBrowserReceive({});
  page.window.__velmoraBrowserReceive({ id: 'unknown', ok: true, result: 1 });
  page.window.__velmoraBrowserReceive({ id: page.posted[0].id, ok: true, result: 'first', error: '' });
  page.window.__velmoraBrowserReceive({ id: page.posted[0].id, ok: true, result: 'second', error: '' });
  assert.equal(await pending, 'first');
});

test('the page cannot replace or change the bridge', () => {
  const page = loadPage();
  const bridge = page.window.velmoraBrowser;
  assert.ok(Object.isFrozen(bridge));
  assert.throws(() => { page.window.velmoraBrowser = {}; });
  assert.throws(() => Object.defineProperty(page.window, '__velmoraBrowserReceive', { value: () => {} }));
  assert.throws(() => { bridge.request = () => {}; });
  assert.equal(page.window.velmoraBrowser, bridge);
});

test('a payload that cannot be posted rejects at once', async () => {
  const page = loadPage();
  // Functions cannot be cloned: structuredClone throws as postMessage would.
  await assert.rejects(page.window.velmoraBrowser.request('layout', { f() {} }));
});

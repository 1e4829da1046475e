// Pieces of the test pages: a bridge client that keeps every reply, the
// report to the test's HTTP server, what the page is waiting for (shown when
// the test waited in vain for the report), and the page's waits.
// "@ORIGIN@" stands for that server's origin; `withOrigin` fills it in.
//
// The client's receive function is defined only where nothing installed one:
// under the echo shell it gets every reply; in the application the host's
// bridge script owns the (non-writable) global and pages use
// window.velmoraDesktopAgent instead.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/Json.h"

namespace velmora::e2e {

inline constexpr char kPagePrelude[] = R"JS(
const ORIGIN = '@ORIGIN@';
const replies = new Map();
const waiters = new Map();
if (!('__velmoraDesktopAgentReceive' in window)) {
  window.__velmoraDesktopAgentReceive = (r) => {
    replies.set(r.id, r);
    (waiters.get(r.id) || []).forEach((wake) => wake(r));
  };
}
const bridge = () => window.webkit.messageHandlers.velmoraDesktopAgentNative;
const post = (id, method = 'echo') => bridge().postMessage({ id, method, args: [] });
const reply = (id) => new Promise((resolve) => {
  if (replies.has(id)) return resolve(replies.get(id));
  progress({ waitingFor: 'the reply to ' + id });
  waiters.set(id, [...(waiters.get(id) || []), resolve]);
});
const stringify = JSON.stringify;
const report = (value) => fetch(ORIGIN + '/report', { method: 'POST', body: stringify(value) });
const progress = (value) => fetch(ORIGIN + '/progress', { method: 'POST', body: stringify(value) }).catch(() => {});
const loaded = (frame) => new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
const frame = (attributes) => {
  const element = document.createElement('iframe');
  Object.assign(element, attributes);
  document.body.append(element);
  return element;
};
const run = (body) => window.addEventListener('load', () => {
  body().catch((error) => report({ error: String(error) }));
});
)JS";

// The page's waits. `waitUntil(probe, holds, what)` calls `probe()` (which
// may return a promise), 100 ms apart, until `holds(value)` is true, and
// resolves with that value. It has no deadline of its own: what it waits for
// is something only a fault keeps from coming, however busy the machine, and
// the test's hang guard on the page's report is the one bound. While it waits
// it tells the test's server what it waits for (`what`, else `holds`) and the
// last value (`progress`), which a test that waited in vain shows.
// `pollStatus(until)`: the runtime status once `until(status)` holds.
// `waitForTest(path)`: true once the test serves `path` (the test serves it
// when it has seen the application do something).
inline constexpr char kPageWaits[] = R"JS(
const waitUntil = async (probe, holds = (value) => value, what = String(holds)) => {
  for (let i = 0; ; i++) {
    if (i > 0) await new Promise((resolve) => setTimeout(resolve, 100));
    const value = await probe();
    if (holds(value)) return value;
    if (i % 10 === 0) progress({ waitingFor: what, last: value });
  }
};
const pollStatus = (until) =>
  waitUntil(() => window.velmoraDesktopAgent.runtimeStatus(), (status) => !!status && until(status), String(until));
const waitForTest = (path) => waitUntil(() => fetch(ORIGIN + path).then((answer) => answer.ok, () => false), (ok) => ok, path);
)JS";

// A page whose script posts `id` as soon as it runs.
inline std::string postingPage(const std::string& id) {
    return "<!doctype html><meta charset=utf-8><script>"
           "window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({id:'" +
           id + "',method:'frame',args:[]});</script>";
}

inline std::string page(const std::string& script, const std::string& bodyStyle = "") {
    return "<!doctype html><html><head><meta charset=utf-8></head><body style=\"" + bodyStyle +
           "\"><script>" + std::string(kPagePrelude) + kPageWaits + script + "</script></body></html>";
}

// `text` as a JavaScript string literal that may stand inside a script element.
inline std::string scriptString(const std::string& text) {
    std::string literal = Json(text).dump();
    for (auto at = literal.find("</"); at != std::string::npos; at = literal.find("</", at + 3)) {
        literal.replace(at, 2, "<\\/");
    }
    return literal;
}

// `text` with every `key` replaced by `value`.
inline std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

inline std::map<std::string, std::string> withOrigin(std::map<std::string, std::string> files,
                                                     const std::string& origin) {
    for (auto& [name, content] : files) content = replaceAll(std::move(content), "@ORIGIN@", origin);
    return files;
}

}  // namespace velmora::e2e

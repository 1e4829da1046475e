// Pieces of the test pages: a bridge client that keeps every reply, and the
// report to the test's HTTP server. "@ORIGIN@" stands for that server's
// origin; `withOrigin` fills it in.
//
// The client's receive function is defined only where nothing installed one:
// under the echo shell it gets every reply; in the application the host's
// bridge script owns the (non-writable) global and pages use
// window.velmoraDesktopAgent instead.
#pragma once

#include <map>
#include <string>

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
const reply = (id, ms = 8000) => new Promise((resolve) => {
  if (replies.has(id)) return resolve(replies.get(id));
  waiters.set(id, [...(waiters.get(id) || []), resolve]);
  setTimeout(() => resolve(null), ms);
});
const stringify = JSON.stringify;
const report = (value) => fetch(ORIGIN + '/report', { method: 'POST', body: stringify(value) });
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

// A page whose script posts `id` as soon as it runs.
inline std::string postingPage(const std::string& id) {
    return "<!doctype html><meta charset=utf-8><script>"
           "window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({id:'" +
           id + "',method:'frame',args:[]});</script>";
}

inline std::string page(const std::string& script, const std::string& bodyStyle = "") {
    return "<!doctype html><html><head><meta charset=utf-8></head><body style=\"" + bodyStyle +
           "\"><script>" + std::string(kPagePrelude) + script + "</script></body></html>";
}

inline std::map<std::string, std::string> withOrigin(std::map<std::string, std::string> files,
                                                     const std::string& origin) {
    for (auto& [name, content] : files) {
        for (auto at = content.find("@ORIGIN@"); at != std::string::npos; at = content.find("@ORIGIN@", at)) {
            content.replace(at, 8, origin);
            at += origin.size();
        }
    }
    return files;
}

}  // namespace velmora::e2e

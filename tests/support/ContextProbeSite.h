// A test site whose one page starts every kind of context a page can start:
// frames of its own site and of another, nested two deep, and dedicated,
// shared and service workers, started from the page, from frames and from
// workers. Every context, as soon as it runs, opens a WebSocket to the
// site (and again 1.5 s later), and reports what it saw to the site with a
// plain request:
//
//   GET /probe-report?tag=<context>&round=<1|2>&socket=<open|error|closed|threw|silent>
//       &webdriver=<String(navigator.webdriver)>&traces=<no|yes>&hints=<architecture>/<uaFullVersion>
//       &attempt=<n>
//
// "hints" are the context's high-entropy client hints ("-" for an empty
// one; "none" where there is no navigator.userAgentData, as in contexts of
// origins that are not secure; "pending" while they are not known, as in
// a first round).
// "traces" says whether navigator.webdriver looks changed by a script (an
// own property of navigator, or a getter that is not native code). A
// context that could not start its child (the start threw, or the worker's
// script did not load or threw) reports for the child with round 0 and
// "failed=<why>"; a report the network lost is sent again. Handshakes arrive as GET /ws-<context>-<round>
// (on the context's own site's name).
//
// Chromium itself now and then loses a worker that a frame starts while the
// frame's new document is still being committed in its browser process (seen
// under load, with no DevTools client at all): the worker's script is fetched
// and the worker then fails to load it, or the worker is never created. A
// worker is therefore started as attempt 1, 2 or 3 of its address
// ("<script>?attempt=<n>"); a worker that runs tells its starter so, and one
// that fails to load or has not run after 10 s is started again, which its
// starter tells the site (the third attempt is waited for however long it
// takes: a slow start on a loaded machine is no loss):
//
//   GET /probe-report?tag=<context>&retried=<n>&why=<error|silent>
//
// `seen` accepts a retry only where it was Chromium's loss: an attempt that
// failed to load after its script reached the site, or one whose script
// never reached it. An attempt whose script was fetched and that never ran
// (held) keeps its context missing, however later attempts fare.
//
// The server serves `files()` under both of its names: `origin` (the page's
// site) and `otherOrigin` (another site on the same server).
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

class ContextProbeSite {
public:
    enum class Kind { page, frame, dedicatedWorker, sharedWorker, serviceWorker };
    struct Context {
        std::string tag;
        Kind kind;
        std::string parent;    // empty for the page
        bool otherSite = false;  // frames only: served from `otherOrigin`
    };
    struct File {
        std::string contentType;
        std::string body;
    };

    ContextProbeSite(std::string origin, std::string otherOrigin)
        : origin_(std::move(origin)), other_(std::move(otherOrigin)) {}

    // Parents come before their children.
    static const std::vector<Context>& contexts() {
        using K = Kind;
        static const std::vector<Context> all = {
            {"page", K::page, "", false},
            {"page-worker", K::dedicatedWorker, "page", false},
            {"page-worker-worker", K::dedicatedWorker, "page-worker", false},
            {"page-shared", K::sharedWorker, "page", false},
            {"page-service", K::serviceWorker, "page", false},
            // A frame of the page's own site runs in the page's process: no
            // target of its own.
            {"frame", K::frame, "page", false},
            {"frame-worker", K::dedicatedWorker, "frame", false},
            {"frame-worker-worker", K::dedicatedWorker, "frame-worker", false},
            {"frame-shared", K::sharedWorker, "frame", false},
            {"frame-service", K::serviceWorker, "frame", false},
            {"frame-frame", K::frame, "frame", false},
            {"frame-frame-worker", K::dedicatedWorker, "frame-frame", false},
            {"frame-frame-worker-worker", K::dedicatedWorker, "frame-frame-worker", false},
            // A frame of another site runs in a process of its own.
            {"cross", K::frame, "page", true},
            {"cross-worker", K::dedicatedWorker, "cross", false},
            {"cross-worker-worker", K::dedicatedWorker, "cross-worker", false},
            {"cross-shared", K::sharedWorker, "cross", false},
            {"cross-service", K::serviceWorker, "cross", false},
            // Its own site again inside it: in its process.
            {"cross-frame", K::frame, "cross", true},
            {"cross-frame-worker", K::dedicatedWorker, "cross-frame", false},
            // The page's site inside the other: a process of its own again.
            {"cross-back", K::frame, "cross", false},
            {"cross-back-worker", K::dedicatedWorker, "cross-back", false},
        };
        return all;
    }

    std::string pageURL() const { return origin_ + "/probe/page.html"; }

    // Path (without the query) -> file.
    std::map<std::string, File> files() const {
        std::map<std::string, File> out;
        for (const Context& context : contexts()) {
            const std::string script = scriptOf(context);
            switch (context.kind) {
                case Kind::page:
                case Kind::frame:
                    out["/probe/" + context.tag + ".html"] =
                        File{"text/html", "<!doctype html><title>" + context.tag + "</title><body><script>" + script +
                                              "</script></body>"};
                    break;
                case Kind::serviceWorker:
                    // Its own folder: its own scope.
                    out["/probe/" + context.tag + "/sw.js"] = File{"text/javascript", script};
                    break;
                default:
                    out["/probe/" + context.tag + ".js"] = File{"text/javascript", script};
            }
        }
        return out;
    }

    // Serves `files()` on a test server (cpp-httplib's, or one with its
    // Get and set_content).
    template <class Server>
    void serveOn(Server& server) const {
        for (auto& [path, file] : files()) {
            server.Get(path, [file](const auto&, auto& response) {
                response.set_content(file.body, file.contentType.c_str());
            });
        }
    }

    // What the contexts reported, from the request targets the server saw
    // (paths with their queries).
    struct Seen {
        // tag -> round -> query
        std::map<std::string, std::map<int, std::map<std::string, std::string>>> reports;
        std::vector<std::string> handshakes;  // paths of /ws-* requests
        // Contexts without both rounds reported.
        std::set<std::string> missing;
        // Each of them with what the server saw of it: whether its file was
        // asked for (a worker's script, a frame's document) and which
        // rounds it reported.
        std::string missingDescribed;
        // tag -> attempt -> why it was started again ("error", "silent").
        std::map<std::string, std::map<int, std::string>> retries;
    };
    static Seen seen(const std::vector<std::string>& targets) {
        Seen out;
        // tag -> the attempts ("1", "2", "3") that reported a round
        std::map<std::string, std::set<std::string>> attemptsReported;
        for (const std::string& target : targets) {
            if (target.rfind("/ws-", 0) == 0) out.handshakes.push_back(target);
            if (target.rfind("/probe-report?", 0) != 0) continue;
            std::map<std::string, std::string> query;
            std::string rest = target.substr(target.find('?') + 1);
            while (!rest.empty()) {
                const auto amp = rest.find('&');
                const std::string pair = rest.substr(0, amp);
                const auto eq = pair.find('=');
                if (eq != std::string::npos) query[pair.substr(0, eq)] = pair.substr(eq + 1);
                rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
            }
            if (query.count("retried")) {
                out.retries[query["tag"]][std::atoi(query["retried"].c_str())] = query["why"];
                continue;
            }
            out.reports[query["tag"]][std::atoi(query["round"].c_str())] = query;
            attemptsReported[query["tag"]].insert(query["attempt"]);
        }
        const auto asked = [&](const std::string& target) {
            return std::find(targets.begin(), targets.end(), target) != targets.end();
        };
        for (const Context& context : contexts()) {
            const auto found = out.reports.find(context.tag);
            // Each retry of the context, unless it was one of Chromium's
            // losses, says why the context still counts as missing.
            std::string unexplained;
            if (const auto retried = out.retries.find(context.tag); retried != out.retries.end()) {
                for (const auto& [attempt, why] : retried->second) {
                    const std::string n = std::to_string(attempt);
                    const bool fetched = asked("/probe/" + context.tag + ".js?attempt=" + n);
                    const bool ran = attemptsReported[context.tag].count(n) > 0;
                    if (why == "error" && !fetched) {
                        unexplained += ", attempt " + n + " failed to load without asking for its script";
                    } else if (why != "error" && fetched && !ran) {
                        unexplained += ", attempt " + n + " asked for its script and never ran";
                    }
                }
            }
            if (unexplained.empty() && found != out.reports.end() && found->second.count(1) &&
                found->second.count(2)) {
                continue;
            }
            out.missing.insert(context.tag);
            const std::string file = "/probe/" + context.tag;
            const bool askedAny = std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
                return target.rfind(file + ".", 0) == 0 || target.rfind(file + "/", 0) == 0;
            });
            std::string rounds;
            if (found != out.reports.end()) {
                for (const auto& [round, query] : found->second) rounds += " " + std::to_string(round);
            }
            out.missingDescribed += (out.missingDescribed.empty() ? "" : "; ") + context.tag +
                                    (askedAny ? " (its file was asked for" : " (its file was never asked for") +
                                    (rounds.empty() ? ", no report" : ", reported rounds" + rounds) + unexplained +
                                    ")";
        }
        return out;
    }

private:
    std::string urlOf(const Context& context) const {
        if (context.kind == Kind::frame || context.kind == Kind::page) {
            return (context.otherSite ? other_ : origin_) + "/probe/" + context.tag + ".html";
        }
        // Workers: relative to their starter's site.
        if (context.kind == Kind::serviceWorker) return "/probe/" + context.tag + "/sw.js";
        return "/probe/" + context.tag + ".js";
    }

    // A worker is of the site of the context that started it.
    static bool onOtherSite(const Context& context) {
        if (context.kind == Kind::frame || context.kind == Kind::page) return context.otherSite;
        for (const Context& parent : contexts()) {
            if (parent.tag == context.parent) return onOtherSite(parent);
        }
        return false;
    }

    std::string scriptOf(const Context& context) const {
        // Its socket goes to its own site (both names are loopback).
        const std::string& own = onOtherSite(context) ? other_ : origin_;
        const std::string wsOrigin = "ws" + own.substr(own.find(':'));
        std::string js = "(() => {\nconst TAG = '" + context.tag + "';\nconst REPORT = '" + origin_ +
                         "/probe-report';\nconst SOCKET = '" + wsOrigin + "/ws-';\n" + R"JS(
// A report the network lost is sent again: the test waits for it.
const send = (query) => fetch(REPORT + '?' + query, { mode: 'no-cors' }).catch(() => setTimeout(() => send(query), 250));
const traces = () => {
  const own = Object.getOwnPropertyDescriptor(navigator, 'webdriver') !== undefined;
  let proto = Object.getPrototypeOf(navigator);
  let d;
  while (proto && !(d = Object.getOwnPropertyDescriptor(proto, 'webdriver'))) proto = Object.getPrototypeOf(proto);
  const nativeGetter = !d || (typeof d.get === 'function' && !('value' in d) &&
    /\{\s*\[native code\]\s*\}$/.test(Function.prototype.toString.call(d.get)));
  return own || !nativeGetter ? 'yes' : 'no';
};
let hints = 'pending';
if (self.navigator.userAgentData) {
  navigator.userAgentData.getHighEntropyValues(['architecture', 'uaFullVersion']).then(
    (v) => { hints = (v.architecture || '-') + '/' + (v.uaFullVersion || '-'); }, () => { hints = 'threw'; });
} else {
  hints = 'none';
}
const ATTEMPT = new URLSearchParams(self.location.search).get('attempt') || '1';
const probe = (round) => {
  let done = false;
  const end = (how) => {
    if (done) return;
    done = true;
    send('tag=' + TAG + '&round=' + round + '&socket=' + how + '&webdriver=' + String(navigator.webdriver) +
         '&traces=' + traces() + '&hints=' + hints + '&attempt=' + ATTEMPT);
  };
  try {
    const socket = new WebSocket(SOCKET + TAG + '-' + round);
    socket.onopen = () => { end('open'); socket.close(); };
    socket.onerror = () => end('error');
    socket.onclose = () => end('closed');
  } catch (e) { end('threw'); }
  setTimeout(() => end('silent'), 8000);
};
const failed = (tag, why) => send('tag=' + tag + '&round=0&failed=' + encodeURIComponent(String(why)));
self.__probeKeep = [];
// Starts a worker as attempt n of its address, and again (up to attempt 3)
// if it fails to load or has not said it runs 10 s later. The last attempt
// is never judged by a clock: a slow start still reports when it runs, and
// whether any attempt ran is the site's to say.
const startWorker = (tag, url, shared, n = 1) => {
  let settled = false;
  const settle = () => { const first = !settled; settled = true; return first; };
  const retry = (why) => {
    if (n >= 3 && why !== 'error') return;
    if (!settle()) return;
    if (n >= 3) {
      failed(tag, 'error event: the script did not load');
      return;
    }
    send('tag=' + tag + '&retried=' + n + '&why=' + why);
    startWorker(tag, url, shared, n + 1);
  };
  try {
    const address = url + '?attempt=' + n;
    const w = shared ? new SharedWorker(address) : new Worker(address);
    (shared ? w.port : w).onmessage = (e) => { if (e.data === 'probe-runs') settle(); };
    // An error with a message is the script's own: never retried.
    w.onerror = (e) => e.message ? failed(tag, 'error event: ' + e.message) : retry('error');
    setTimeout(() => retry('silent'), 10000);
    self.__probeKeep.push(w);
  } catch (e) {
    if (settle()) failed(tag, e);
  }
};
probe(1);
setTimeout(() => probe(2), 1500);
)JS";
        // A worker tells its starter that it runs.
        if (context.kind == Kind::dedicatedWorker) js += "self.postMessage('probe-runs');\n";
        if (context.kind == Kind::sharedWorker) js += "self.onconnect = (e) => e.ports[0].postMessage('probe-runs');\n";
        for (const Context& child : contexts()) {
            if (child.parent != context.tag) continue;
            const std::string url = urlOf(child);
            const std::string tag = "'" + child.tag + "'";
            switch (child.kind) {
                case Kind::frame:
                    js += "{ const f = document.createElement('iframe'); f.src = '" + url +
                          "'; document.body.appendChild(f); }\n";
                    break;
                case Kind::dedicatedWorker:
                    js += "startWorker(" + tag + ", '" + url + "', false);\n";
                    break;
                case Kind::sharedWorker:
                    js += "startWorker(" + tag + ", '" + url + "', true);\n";
                    break;
                case Kind::serviceWorker:
                    js += "try { navigator.serviceWorker.register('" + url + "').catch((e) => failed(" + tag +
                          ", e)); } catch (e) { failed(" + tag + ", e); }\n";
                    break;
                case Kind::page:
                    break;
            }
        }
        return js + "})();\n";
    }

    std::string origin_;
    std::string other_;
};

}  // namespace velmora::testing

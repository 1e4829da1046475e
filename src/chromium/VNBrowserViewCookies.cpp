// Cookie import into the view's browser context, and favicons.
#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"
#include "chromium/VNCookieRows.h"

namespace velmora::chromium {
namespace {

// Imports cookies one by one into the view's browser context, and finds, downloads and shrinks the
// page's favicon. An import checks its rows, waits for the context and then steps through a shared
// CookieImport that counts what the browser accepted. An icon goes from collectFavicons() through
// faviconURLsChanged() and fetchFavicon() to faviconFrom(), which puts it in state_ as a data URL.
// faviconSource_ names the icon wanted now, so a late download for another address is dropped at
// the end.
constexpr std::size_t kMaxIcons = 8;
constexpr std::size_t kMaxIconBytes = 1u << 20;
// At this limit the PNG takes 32768 characters in base64, which bounds what a favicon adds to the
// state.
constexpr std::size_t kMaxFaviconPNGBytes = 24576;
constexpr int kFaviconSide = 32;
constexpr int kIconReadChunk = 65536;

std::string text(const Json& value) {
    auto written = json::write(value);
    return written ? *written : std::string("{}");
}

// The icons a page names, in document order; without any, the site's
// "/favicon.ico". Run in an isolated world, where the page's own scripts
// cannot change what these calls return.
constexpr char kIconScript[] = R"js((function () {
  const out = [];
  for (const link of document.querySelectorAll('link[rel]')) {
    const rel = String(link.getAttribute('rel') || '').toLowerCase().split(/\s+/);
    if (rel.indexOf('icon') !== -1 && link.href) {
      out.push(String(link.href));
      if (out.length >= 8) break;
    }
  }
  if (out.length === 0 && /^https?:$/.test(location.protocol)) out.push(location.origin + '/favicon.ico');
  return out;
})())js";

// One import: its rows are set one after another; the completion runs once.
struct CookieImport {
    std::weak_ptr<VNBrowserRuntime> runtime;
    std::string contextId;
    // Entries are moved out as they are sent but not erased, so the size stays the number
    // requested.
    std::vector<Json> cookies;
    std::size_t next = 0;
    std::size_t imported = 0;
    std::function<void(bool, const std::string&)> completion;

    // Sends one cookie and calls itself again from the reply, whose callback keeps the import
    // alive. It ends when the rows run out or the runtime is gone. If one of five is refused, the
    // completion gets false with imported 4 and requested 5; an empty list gives true with 0 and
    // 0.
    static void step(const std::shared_ptr<CookieImport>& import) {
        auto runtime = import->runtime.lock();
        if (!runtime || import->next >= import->cookies.size()) {
            // Cookies left unset when the browser went away are not counted.
            auto completion = std::move(import->completion);
            import->completion = nullptr;
            const std::size_t requested = import->cookies.size();
            if (completion) {
                completion(import->imported == requested,
                           text(Json{{"imported", import->imported}, {"requested", requested}}));
            }
            return;
        }
        Json cookie = std::move(import->cookies[import->next]);
        ++import->next;
        // One cookie goes in each call, so a refused one does not hold back the rest and successes
        // can be counted singly.
        runtime->call("Storage.setCookies",
                      Json{{"cookies", Json::array({std::move(cookie)})}, {"browserContextId", import->contextId}}, {},
                      [import](VNDevToolsClient::Reply reply) {
                          if (reply.ok()) ++import->imported;
                          step(import);
                      });
    }
};

}  // namespace

void VNBrowserView::importCookiesJSON(const std::string& cookiesJSON, const std::string& siteAddress,
                                      std::function<void(bool, const std::string&)> completion) {
    if (!completion) completion = [](bool, const std::string&) {};
    // Holds completion by reference, so it may be used only before completion is moved into the
    // import; the later failure path takes the function from there.
    auto refuse = [&completion](const std::string& message) { completion(false, text(Json{{"error", message}})); };
    auto runtime = runtime_.lock();
    // Failed and disposed contexts are refused, but one still being made passes, because the
    // import can wait for it.
    if (!dispatch::isMainThread() || closing_ || !runtime || !context_ ||
        context_->state == VNBrowserContext::State::Failed || context_->state == VNBrowserContext::State::Disposed ||
        !httpURL(siteAddress)) {
        refuse(kInvalidCookiesMessage);
        return;
    }
    // The check yields either a message or the rows, so a rejected list sets no cookies at all.
    auto checked = checkCookieRows(cookiesJSON, siteAddress);
    if (auto* message = std::get_if<std::string>(&checked)) {
        refuse(*message);
        return;
    }
    auto import = std::make_shared<CookieImport>();
    import->runtime = runtime;
    import->cookies = std::move(std::get<std::vector<Json>>(checked));
    import->completion = std::move(completion);
    auto context = context_;
    // A context still being made takes the cookies once it exists.
    runtime->whenContextReady(context, [import, context](bool ready) {
        if (!ready) {
            auto completion = std::move(import->completion);
            import->completion = nullptr;
            if (completion) completion(false, text(Json{{"error", kInvalidCookiesMessage}}));
            return;
        }
        import->contextId = context->id;
        CookieImport::step(import);
    });
}

void VNBrowserView::collectFavicons() {
    if (closing_ || !resumed_) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    evaluateInHelperWorld(kIconScript, [weak](std::optional<Json> result) {
        auto self = weak.lock();
        if (!self || !result || !result->is_array()) return;
        std::vector<std::string> addresses;
        for (const Json& entry : *result) {
            if (addresses.size() >= kMaxIcons) break;
            if (auto address = json::asString(entry)) addresses.push_back(*address);
        }
        self->faviconURLsChanged(addresses);
    });
}

void VNBrowserView::faviconURLsChanged(const std::vector<std::string>& addresses) {
    std::string chosen;
    for (const auto& address : addresses) {
        // Only the first address httpURL() accepts is tried; if its download fails, the next one
        // is not used.
        if (httpURL(address)) {
            chosen = address;
            break;
        }
    }
    // An unchanged address is not fetched again. The new one is stored before the fetch starts,
    // because faviconFrom() compares its answer with it.
    if (chosen.empty() || closing_ || !resumed_ || chosen == faviconSource_) return;
    faviconSource_ = chosen;
    fetchFavicon(chosen);
}

// The browser loads the icon into a stream, which is read in chunks, turned into a small PNG and
// handed to faviconFrom(). A failed load, read or conversion passes no image.
void VNBrowserView::fetchFavicon(const std::string& address) {
    auto runtime = runtime_.lock();
    if (!runtime) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    // Copied so that opening, reading and closing the stream use one session even if sessionId_
    // changes meanwhile.
    const std::string session = sessionId_;
    auto bytes = std::make_shared<std::string>();
    // Reads the stream to its end, a chunk at a time; more than 1 MiB is no icon.
    // The reader holds itself only weakly: the pending call holds it, so it
    // goes with the last answer whichever way the read ends (the view gone,
    // the browser gone, or the stream read).
    auto read = std::make_shared<std::function<void(const std::string&)>>();
    std::weak_ptr<std::function<void(const std::string&)>> weakRead = read;
    *read = [weak, address, session, bytes, weakRead](const std::string& handle) {
        auto self = weak.lock();
        auto runtime = self ? self->runtime_.lock() : nullptr;
        auto read = weakRead.lock();
        if (!runtime || !read) return;
        runtime->call("IO.read", Json{{"handle", handle}, {"size", kIconReadChunk}}, session,
                      [weak, address, session, bytes, read, handle](VNDevToolsClient::Reply reply) {
                          auto self = weak.lock();
                          auto runtime = self ? self->runtime_.lock() : nullptr;
                          if (!runtime) {
                              *read = nullptr;
                              return;
                          }
                          std::optional<std::string> chunk;
                          if (reply.ok()) {
                              const std::string data = json::string(reply.result, "data").value_or("");
                              // Binary data arrives as base64 and other data is taken as it
                              // stands. A failed reply or undecodable data leaves chunk empty,
                              // which ends the read.
                              chunk = json::boolean(reply.result, "base64Encoded").value_or(false)
                                          ? crypto::base64Decode(data)
                                          : std::optional<std::string>(data);
                          }
                          if (chunk) bytes->append(*chunk);
                          const bool eof = reply.ok() && json::boolean(reply.result, "eof").value_or(false);
                          // The size is tested after appending: sixteen full chunks of 65536 make
                          // exactly 1048576 bytes and still pass, while one byte more fails, even
                          // at the end of the stream.
                          if (!chunk || eof || bytes->size() > kMaxIconBytes) {
                              // Releases the stream in the browser, whether the read failed, ended
                              // or grew too large.
                              runtime->call("IO.close", Json{{"handle", handle}}, session);
                              *read = nullptr;
                              if (!chunk || bytes->size() > kMaxIconBytes) {
                                  self->faviconFrom(address, std::nullopt);
                                  return;
                              }
                              auto images = runtime->environment().images;
                              if (!images) return self->faviconFrom(address, std::nullopt);
                              // The image is decoded off the main thread with the view held
                              // weakly; the result goes back to the main thread, where the view's
                              // state is changed.
                              dispatch::global().async([weak, address, images, bytes] {
                                  std::optional<std::string> png;
                                  if (auto thumbnail = images->thumbnailFromBytes(*bytes, kFaviconSide)) {
                                      png = thumbnail->png();
                                  }
                                  if (png && (png->empty() || png->size() > kMaxFaviconPNGBytes)) png.reset();
                                  dispatch::main().async([weak, address, png = std::move(png)] {
                                      if (auto self = weak.lock()) self->faviconFrom(address, png);
                                  });
                              });
                              return;
                          }
                          (*read)(handle);
                      });
    };
    // The browser does the download for the page's frame, with credentials and cache, and answers
    // with a stream handle instead of the bytes.
    runtime->call("Network.loadNetworkResource",
                  Json{{"frameId", targetId_},
                       {"url", address},
                       {"options", Json{{"disableCache", false}, {"includeCredentials", true}}}},
                  session, [weak, address, read](VNDevToolsClient::Reply reply) {
                      auto self = weak.lock();
                      if (!self) return;
                      const Json* resource = reply.ok() ? json::object(reply.result, "resource") : nullptr;
                      auto stream = resource ? json::string(*resource, "stream") : std::nullopt;
                      if (!resource || json::boolean(*resource, "success") != true || !stream) {
                          *read = nullptr;
                          self->faviconFrom(address, std::nullopt);
                          return;
                      }
                      (*read)(*stream);
                  });
}

// An answer for an address no longer wanted is ignored. Without an image the key is erased, so the
// icon of an earlier page does not stay.
void VNBrowserView::faviconFrom(const std::string& address, std::optional<std::string> png) {
    if (closing_ || address != faviconSource_) return;
    if (png) {
        state_["favicon"] = "data:image/png;base64," + crypto::base64Encode(*png);
    } else {
        state_.erase("favicon");
    }
    reportState();
}

}  // namespace velmora::chromium

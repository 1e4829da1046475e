#include "support/FakeCookieStore.h"

#include <algorithm>

#include "base/Dispatch.h"

namespace velmora::testing {

void FakeCookieStore::allCookies(std::function<void(std::vector<cookies::Cookie>)> completion) {
    ++snapshots;
    if (holdSnapshots) {
        held_.push_back(std::move(completion));
        return;
    }
    dispatch::main().async([completion = std::move(completion), copy = cookies] { completion(copy); });
}

std::size_t FakeCookieStore::releaseSnapshots() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& completion : held) {
        dispatch::main().async([completion = std::move(completion), copy = cookies] { completion(copy); });
    }
    return held.size();
}

void FakeCookieStore::setCookie(const cookies::Cookie& cookie, std::function<void()> completion) {
    ++writes;
    std::erase_if(cookies, [&](const cookies::Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    if (!cookie.expiresMillis || *cookie.expiresMillis > dispatch::nowMillis()) cookies.push_back(cookie);
    dispatch::main().async([completion = std::move(completion)] {
        if (completion) completion();
    });
}

}  // namespace velmora::testing

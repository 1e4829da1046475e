/*
 * Keeps cookies in a plain vector and sends each answer and change notice through the main queue.
 * Reads and writes normally answer by themselves, but each has a hold flag that parks completions
 * in a list until the matching release call. Holding a write delays only its completion: the
 * vector has already changed and observers are still notified.
 */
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
        // The copy is taken at release, so a held snapshot includes cookies written while it
        // waited.
        dispatch::main().async([completion = std::move(completion), copy = cookies] { completion(copy); });
    }
    return held.size();
}

void FakeCookieStore::setCookie(const cookies::Cookie& cookie, std::function<void()> completion) {
    ++writes;
    std::erase_if(cookies, [&](const cookies::Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    // A cookie without an expiry is kept; one expiring exactly now counts as expired.
    if (!cookie.expiresMillis || *cookie.expiresMillis > dispatch::nowMillis()) cookies.push_back(cookie);
    if (holdWrites) {
        heldWrites_.push_back(std::move(completion));
    } else {
        dispatch::main().async([completion = std::move(completion)] {
            if (completion) completion();
        });
    }
    notifyChanged();
}

void FakeCookieStore::releaseWrites() {
    auto held = std::move(heldWrites_);
    heldWrites_.clear();
    for (auto& completion : held) {
        dispatch::main().async([completion = std::move(completion)] {
            if (completion) completion();
        });
    }
}

std::shared_ptr<void> FakeCookieStore::observeChanges(std::function<void()> onChange) {
    auto observer = std::make_shared<std::function<void()>>(std::move(onChange));
    // Only a weak reference is kept, so the observer lasts as long as the caller holds the
    // returned pointer.
    observers_.push_back(observer);
    return observer;
}

void FakeCookieStore::notifyChanged() {
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : observers_) {
        dispatch::main().async([weak] {
            // Locked again on delivery because the observer may have been dropped after the notice
            // was queued.
            if (auto observer = weak.lock()) (*observer)();
        });
    }
}

}  // namespace velmora::testing

// An in-memory cookie store for tests, answering like the platform's: on the
// main queue, after the call returned. A test may hold the snapshots back
// (`holdSnapshots`) to act while one is outstanding.
//
// Main-thread only, like the port.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/CookieStore.h"

namespace velmora::testing {

class FakeCookieStore final : public platform::CookieStore {
public:
    void allCookies(std::function<void(std::vector<cookies::Cookie>)> completion) override;
    // Replaces the cookie with the same name, domain and path; an expired
    // one removes it.
    void setCookie(const cookies::Cookie& cookie, std::function<void()> completion) override;

    // Observers are told (on the main queue) after every `setCookie` and
    // every `notifyChanged`.
    std::shared_ptr<void> observeChanges(std::function<void()> onChange) override;
    void notifyChanged();

    // Snapshots wait until `releaseSnapshots` while this is true.
    bool holdSnapshots = false;
    // Answers the held snapshots (on the main queue); how many there were.
    std::size_t releaseSnapshots();

    // Writes take effect at once; while this is true their completions
    // wait until `releaseWrites`.
    bool holdWrites = false;
    std::size_t heldWrites() const { return heldWrites_.size(); }
    // Reports the held writes done (on the main queue).
    void releaseWrites();

    std::vector<cookies::Cookie> cookies;
    std::size_t snapshots = 0;
    std::size_t writes = 0;

private:
    std::vector<std::function<void(std::vector<cookies::Cookie>)>> held_;
    std::vector<std::function<void()>> heldWrites_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace velmora::testing

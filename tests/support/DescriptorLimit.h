// A lowered limit on this process's open descriptors, for tests of what
// happens when the system has none to give.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace velmora::testing {

// While it lives, this process may open only `spare` descriptors more than
// it has open now: the limit is set where `spare` unused numbers lie below
// it (descriptors open above it stay open).
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
        std::set<int> open;
        for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
            open.insert(std::stoi(item.path().filename().string()));
        }
        int limit = 0;
        for (int unused = 0; unused < spare; ++limit) {
            if (!open.count(limit)) ++unused;
        }
        struct rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    struct rlimit saved_ {};
};

}  // namespace velmora::testing

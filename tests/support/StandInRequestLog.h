// The stand-in sidecar's request log: with the scenario member "requestLog"
// it appends every request it accepted to "$HOME/sidecar-requests.jsonl",
// one {"action", "payload"} line each (resources/desktop-agent/standin/
// approvals.cjs).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Json.h"

namespace velmora::testing {

// The logged requests of `action`, in order, from the stand-in's HOME.
inline std::vector<Json> standInRequests(const std::filesystem::path& home, const std::string& action) {
    std::vector<Json> out;
    std::ifstream in(home / "sidecar-requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto entry = json::parse(line);
        if (entry && entry->value("action", "") == action) out.push_back(*entry);
    }
    return out;
}

}  // namespace velmora::testing

// json::parse (insertion-ordered values) against the JSON library's
// unordered type, which keeps members in a sorted tree, on two texts of about
// 2 MiB, the default sidecar reply limit:
//   - one object of 120,000 members;
//   - an array of small objects.
// Each is parsed `rounds` times alternately by both; the medians are compared.
// Target: json::parse within 2 x the unordered type's median on both.
//
//   bench_json_parse [rounds] [--with-library-ordered]
//
// --with-library-ordered also times the library's own parse into the ordered
// type once per text: its member insert searches the members already there,
// the quadratic cost json::parse avoids (seconds on the wide object).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Stats.h"
#include "base/Json.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTarget = 2.0;

double millisSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string wideObject() {
    std::string text = "{";
    char member[64];
    for (int i = 0; i < 120000; ++i) {
        // Names in no particular order, values of a few digits: ~17.5 bytes
        // per member.
        const int n = std::snprintf(member, sizeof member, "%s\"key-%06d\":%d", i ? "," : "",
                                    static_cast<int>((i * 7919L) % 120000), i % 10000);
        text.append(member, static_cast<std::size_t>(n));
    }
    text += "}";
    return text;
}

std::string arrayOfSmallObjects() {
    std::string text = "[";
    char element[160];
    for (int i = 0; text.size() < 2 * 1024 * 1024 - 160; ++i) {
        const int n = std::snprintf(element, sizeof element,
                                    "%s{\"id\":%d,\"name\":\"item %d\",\"done\":%s,\"score\":%d.5,\"tags\":[\"a\",\"b\"]}",
                                    i ? "," : "", i, i, i % 2 ? "true" : "false", i % 100);
        text.append(element, static_cast<std::size_t>(n));
    }
    text += "]";
    return text;
}

struct Figures {
    double ours = 0;
    double unordered = 0;
};

Figures measure(const std::string& text, int rounds) {
    std::vector<double> ours;
    std::vector<double> unordered;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        auto value = json::parse(text);
        ours.push_back(millisSince(t0));
        if (!value) {
            std::fprintf(stderr, "json::parse refused the text\n");
            std::exit(1);
        }
        t0 = Clock::now();
        auto other = nlohmann::json::parse(text);
        unordered.push_back(millisSince(t0));
        if (other.is_discarded()) std::exit(1);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(unordered.begin(), unordered.end());
    return {bench::percentile(ours, 0.5), bench::percentile(unordered, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    bool libraryOrdered = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--with-library-ordered") == 0) {
            libraryOrdered = true;
        } else {
            rounds = std::max(3, std::atoi(argv[i]));
        }
    }
    struct Text {
        const char* name;
        std::string text;
    };
    const Text texts[] = {{"object of 120,000 members", wideObject()},
                          {"array of small objects", arrayOfSmallObjects()}};
    bench::Targets targets("json_parse");
    std::printf("json::parse beside the library's unordered type, median of %d rounds\n", rounds);
    for (const auto& t : texts) {
        const Figures f = measure(t.text, rounds);
        const double ratio = f.ours / f.unordered;
        std::printf("  %-27s %7.2f MiB   json::parse %8.2f ms   unordered %8.2f ms\n", t.name,
                    static_cast<double>(t.text.size()) / (1024.0 * 1024.0), f.ours, f.unordered);
        targets.ratio(std::string(t.name) + ": json::parse / unordered, median", ratio, kTarget);
        if (libraryOrdered) {
            const auto t0 = Clock::now();
            auto ordered = Json::parse(t.text);
            std::printf("  %-27s library's ordered parse %10.2f ms\n", "", millisSince(t0));
        }
    }
    return targets.finish();
}

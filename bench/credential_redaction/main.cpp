// The one credential redactor (DesktopPublicDiagnostics::redactCredentials)
// on long texts: shell output with secrets in it, and texts built to make a
// backtracking matcher work hard. Each text is redacted at 256 KiB and at
// 2 MiB; the cost per byte at 2 MiB is compared with the cost per byte at
// 256 KiB, so that the machine's speed cancels out.
// Target: at most 2x for every text (linear, with room for a busy machine's
// noise; a quadratic redactor shows 8x). Also printed: the shell summary and the error detail of a 2 MiB
// output (both redact a bounded prefix, so their cost must not grow with it).
//
//   bench_credential_redaction [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Stats.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/runtime/DesktopPublicRuntime.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTarget = 2.0;
constexpr std::size_t kSmall = 256 * 1024;
constexpr std::size_t kLarge = 2 * 1024 * 1024;

std::string repeated(const std::string& piece, std::size_t length) {
    std::string text;
    text.reserve(length + piece.size());
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

struct Text {
    const char* name;
    std::string piece;  // repeated to the length measured
};

// Median milliseconds of `rounds` redactions of `text`.
double redactMillis(const std::string& text, int rounds) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        const auto t0 = Clock::now();
        auto redacted = DesktopPublicDiagnostics::redactCredentials(text);
        samples.push_back(bench::microsSince(t0) / 1000.0);
        if (!redacted) {
            std::fprintf(stderr, "the redactor refused a text\n");
            std::exit(1);
        }
    }
    return bench::median(samples);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
    const std::vector<Text> texts = {
        {"shell log with secrets",
         "2026-12-16 10:00:01 INFO GET /api/v1/items?id=42 200 12ms user=ada\n"
         "export GITHUB_TOKEN=ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u\n"
         "curl -H 'Authorization: Bearer abc.def' https://deploy:pw@example.com/x\n"
         "{\"url\":\"https:\\/\\/api.example.com\\/v1?x=1\\u0026access_token=abc\",\"n\":1}\n"},
        {"one long word", "a"},
        {"hex run", "0123456789abcdef"},
        {"keys without values", "password "},
        {"key value pairs", "password=x;"},
        {"scheme-like runs", "a://a:"},
        {"escapes", "\\u0026\\/"},
        {"token prefixes", "eyJhf_ghp_"},
        {"netrc words", "machine login "},
    };
    bench::Targets targets("credential_redaction");
    std::printf("redactCredentials, median of %d rounds: ms at 256 KiB and at 2 MiB, and cost per byte "
                "2 MiB / 256 KiB\n",
                rounds);
    for (const Text& t : texts) {
        const double small = redactMillis(repeated(t.piece, kSmall), rounds);
        const double large = redactMillis(repeated(t.piece, kLarge), rounds);
        const double perByte = (large / static_cast<double>(kLarge)) / (small / static_cast<double>(kSmall));
        std::printf("  %-24s %8.2f ms %9.2f ms  %.2fx\n", t.name, small, large, perByte);
        targets.ratio(std::string(t.name) + ": per byte 2 MiB / 256 KiB", perByte, kTarget);
    }

    // Bounded prefixes of a long output.
    const std::string output = repeated(texts[0].piece, kLarge);
    std::vector<double> summary;
    std::vector<double> detail;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        const Json event = DesktopPublicRuntime::projectToolResult(Json::object(), "bash", std::nullopt,
                                                                   Json{{"output", output}}, std::nullopt);
        summary.push_back(bench::microsSince(t0) / 1000.0);
        t0 = Clock::now();
        const Json text(output);
        auto redacted = DesktopPublicDiagnostics::errorDetail(&text);
        detail.push_back(bench::microsSince(t0) / 1000.0);
        if (!event.contains("tool") || !redacted) {
            targets.failed("the shell summary or the error detail did not come");
            break;
        }
    }
    std::printf("  shell summary of a 2 MiB output %.2f ms, error detail of it %.2f ms (medians)\n",
                bench::median(summary), bench::median(detail));
    return targets.finish();
}

// The one credential redactor (DesktopPublicDiagnostics::redactCredentials)
// on long texts: friendly text (shell output and logs with a few secrets in
// them) and hostile texts built to make a matcher work hard (short patterns
// repeated, every rule's prefix repeated, long runs of separators, deep
// escapes, random mixes of the characters the rules look for). Each text is
// redacted at 256 KiB and at 2 MiB and its cost per byte is reported.
// Targets, for every hostile text:
//  - cost per byte at 2 MiB at most 1.5x that at 256 KiB (linear: a
//    quadratic redactor shows 8x), so that the machine's speed cancels out;
//  - at most 10x the cost of friendly text of the same size.
// The allocator is told to keep the memory it is given back: otherwise the
// buffers of a 2 MiB text go back to the system after each call and are
// faulted in afresh on the next while those of a 256 KiB text are reused,
// and on a virtual machine the page faults alone cost as much as the
// redaction (the cost per byte is flat with this setting and looks 2-3x
// worse at 2 MiB without it).
// Also measured: a 2 MiB descriptor of many short strings and names through
// the JSON walker (redactCredentialsIn), at most 10x friendly text of 2 MiB.
// Also: the shell summary and the error detail of a 2 MiB output, each at
// most half a redaction of friendly text of 2 MiB (both redact a bounded
// prefix: one that redacted the whole output would cost a whole redaction).
//
//   bench_credential_redaction [rounds]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Stats.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/runtime/DesktopPublicRuntime.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGrowthTarget = 1.5;
constexpr double kFriendlyTarget = 10.0;
constexpr double kPrefixTarget = 0.5;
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
    std::string name;
    std::string piece;  // repeated to the length measured
};

const char* kFriendly =
    "2026-12-16 10:00:01 INFO GET /api/v1/items?id=42&page=3 200 12ms user=ada region=eu-west-1\n"
    "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\n"
    "export GITHUB_TOKEN=ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u\n"
    "    at Object.<anonymous> (/srv/app/node_modules/express/lib/router/index.js:284:15)\n"
    "curl -H 'Authorization: Bearer abc.def' https://deploy:pw@example.com/x -o out.json\n"
    "{\"url\":\"https:\\/\\/api.example.com\\/v1?x=1\\u0026access_token=abc\",\"n\":1,\"ok\":true}\n"
    "running 12 tests: test result: ok. 12 passed; 0 failed; finished in 0.42s\n"
    "PWD=/srv/app HOME=/home/ada LANG=C.UTF-8 TERM=xterm-256color SHLVL=1\n";

// One prefix (or opening) of each rule of the redactor.
const std::vector<std::string> kPrefixes = {
    "eyJ",      "ghp_",         "github_pat_", "glpat-",     "glrt-",      "GR1348941",   "xoxb-",
    "xapp-1-",  "sk_live_",     "whsec_",      "AKIA",       "IQoJb3JpZ2lu", "AIza",      "GOCSPX-",
    "ya29.",    "1//0",         "sk-",         "sk-ant-",    "xai-",       "gsk_",        "pplx-",
    "r8_",      "pcsk_",        "lsv2_pt_",    "hf_",        "api_org_",   "npm_",        "pypi-AgE",
    "rubygems_", "oy2",         "CLOJARS_",    "dckr_pat_",  "AKCp",       "dop_v1_",     "dp.pt.",
    "hvs.",     "x.atlasv1.",   "pul-",        "shpat_",     "sq0atp-",    "EAAA",        "SK",
    "SG.",      "xkeysib-",     "key-",        "ATATT3",     "ATBB",       "lin_api_",    "HRKU-",
    "nfp_",     "vcp_",         "CCIPAT_",     "bkua_",      "glc_",       "glsa_",       "sntrys_",
    "NRAK-",    "dapi",         "PMAK-",       "AGE-SECRET-KEY-1", "dt0c01.", "tfp_",     "pscale_tkn_",
    "pnu_",     "rdme_",        "sbp_",        "ntn_",       "secret_",    "pat.",        "figd_",
    "fo1_",     "ops_eyJ",      "sgp_",        "tskey-api-", "rnd_",       "CFPAT-",      "sqp_",
    "shippo_live_", "FLWSECK-", "LTAI",        "access_token$production$", "v1.0-", "API-", "duffel_live_",
    "EZAK",     "p8e-",         "AAAAAAAAAAAAAAAAAAAAAA", "00", "1234Q~", "M",          "0123456789abcdef-us1",
    "-----BEGIN PRIVATE KEY-----", "PuTTY-User-Key-File-3:", "://a:", "Bearer ", "--password=", "-u a:",
    "smbclient -U a%", "mysql -p", "7z -p", "docker login -p", "ldapsearch -w", "redis-cli -a", "plink -pw",
    "hooks.slack.com/services/", "discord.com/api/webhooks/1/", "webhook.office.com/webhookb2/",
    "AC0123456789abcdef0123456789abcdef:", "123456789:AA", "okta ", "heroku_key=", "machine h login u password ",
    "password=", "\"token\":\"", "_authToken=", "credentials: ",
};

// 64 KiB of bytes drawn at random (seeded) from `alphabet`: a text whose
// mix never repeats soon, for matchers whose states depend on where the last
// few rule prefixes began.
std::string randomOf(const std::string& alphabet) {
    std::mt19937 draw(7);
    std::string text(64 * 1024, ' ');
    for (char& c : text) c = alphabet[draw() % alphabet.size()];
    return text;
}

// Milliseconds of one redaction of `text`.
double redactMillis(const std::string& text) {
    const auto t0 = Clock::now();
    auto redacted = DesktopPublicDiagnostics::redactCredentials(text);
    const double millis = bench::microsSince(t0) / 1000.0;
    if (!redacted) {
        std::fprintf(stderr, "the redactor refused a text\n");
        std::exit(1);
    }
    return millis;
}

struct Measure {
    double small = 0;  // ms at 256 KiB
    double large = 0;  // ms at 2 MiB
    double growth() const { return (large / kLarge) / (small / kSmall); }
};

// The least time of `rounds` rounds at each size (the least is the figure
// least disturbed by other work on the machine). Each round times the
// 256 KiB text eight times over and the 2 MiB text once, one after the
// other, so that both sizes are timed over about as long and under the same
// conditions.
Measure measure(const std::string& piece, int rounds) {
    constexpr int kSmallRepeats = static_cast<int>(kLarge / kSmall);
    const std::string small = repeated(piece, kSmall);
    const std::string large = repeated(piece, kLarge);
    Measure best{1e18, 1e18};
    for (int round = 0; round < rounds; ++round) {
        double smalls = 0;
        for (int k = 0; k < kSmallRepeats; ++k) smalls += redactMillis(small);
        best.small = std::min(best.small, smalls / kSmallRepeats);
        best.large = std::min(best.large, redactMillis(large));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<Text> texts = {
        // Short patterns repeated.
        {"eyJ-", "eyJ-"},
        {"(-u=", "(-u="},
        {"(--user=", "(--user="},
        {"one long word", "a"},
        {"hex run", "0123456789abcdef"},
        {"keys without values", "password "},
        {"key value pairs", "password=x;"},
        {"quoted members", "\"password\":\""},
        {"scheme-like runs", "a://a:"},
        {"netrc words", "machine login "},
        {"key block openings", "-----BEGIN A "},
        {"bot token shapes", "M0000000000000000000000000."},
        {"dashed letters", "M-N-O-a-"},
        {"tool options", "mysql -u a -p"},
        // Random mixes of the characters rules look for.
        {"random token characters", randomOf("MNOa-._AIzQ~09")},
        {"random escapes", randomOf("ab\\\"%25u")},
        {"random keys and separators", randomOf("password=:\" \n-")},
        // Every rule's prefix, together and each alone.
        {"every prefix", [] {
             std::string all;
             for (const std::string& prefix : kPrefixes) all += prefix + " ";
             return all;
         }()},
        // Long runs of separators.
        {"run of =", "="},
        {"run of :", ":"},
        {"run of -", "-"},
        {"run of spaces", " "},
        {"run of _", "_"},
        {"run of .", "."},
        {"run of /", "/"},
        // Deep escapes.
        {"backslashes", "\\"},
        {"escaped escapes", "\\u005c"},
        {"percent of percent", "%25"},
        {"escaped quotes", "\\\\\\\"password\\\\\\\":\\\\\\\""},
        {"escaped solidus", "\\/"},
    };
    for (const std::string& prefix : kPrefixes) texts.push_back({"prefix " + prefix, prefix});

    bench::Targets targets("credential_redaction");
    std::printf("redactCredentials, least of %d rounds: ms and ns per byte at 256 KiB and at 2 MiB, cost per byte "
                "2 MiB / 256 KiB, and / friendly text of the size\n",
                rounds);
    const Measure friendly = measure(kFriendly, rounds);
    std::printf("  %-34s %8.2f ms %6.1f ns/B %9.2f ms %6.1f ns/B  %.2fx\n", "friendly text", friendly.small,
                friendly.small * 1e6 / kSmall, friendly.large, friendly.large * 1e6 / kLarge, friendly.growth());
    double worstGrowth = 0;
    double worstFriendly = 0;
    std::string worstGrowthName;
    std::string worstFriendlyName;
    for (const Text& t : texts) {
        const Measure m = measure(t.piece, rounds);
        const double vsFriendly = std::max(m.small / friendly.small, m.large / friendly.large);
        std::printf("  %-34s %8.2f ms %6.1f ns/B %9.2f ms %6.1f ns/B  %.2fx  %.2fx\n", t.name.c_str(), m.small,
                    m.small * 1e6 / kSmall, m.large, m.large * 1e6 / kLarge, m.growth(), vsFriendly);
        if (m.growth() > worstGrowth) {
            worstGrowth = m.growth();
            worstGrowthName = t.name;
        }
        if (vsFriendly > worstFriendly) {
            worstFriendly = vsFriendly;
            worstFriendlyName = t.name;
        }
    }
    targets.ratio("worst per byte 2 MiB / 256 KiB (" + worstGrowthName + ")", worstGrowth, kGrowthTarget);
    targets.ratio("worst / friendly text (" + worstFriendlyName + ")", worstFriendly, kFriendlyTarget);

    // A descriptor of 2 MiB as the JSON walker meets it: many short strings,
    // each redacted on its own, and a member name for each.
    {
        Json descriptor = Json::array();
        Json members = Json::object();
        auto& kept = members.get_ref<Json::object_t&>();
        for (std::size_t bytes = 0; bytes < kLarge; bytes += 24) {
            descriptor.push_back("a");
            kept.emplace_back("k" + std::to_string(bytes), "x=1");
        }
        descriptor.push_back(std::move(members));
        double best = 1e18;
        for (int round = 0; round < rounds; ++round) {
            const auto t0 = Clock::now();
            const bool redacted = DesktopPublicDiagnostics::redactCredentialsIn(descriptor).has_value();
            best = std::min(best, bench::microsSince(t0) / 1000.0);
            if (!redacted) targets.failed("the redactor refused a descriptor");
        }
        std::printf("  %-34s %9.2f ms\n", "descriptor of short strings", best);
        targets.ratio("descriptor of short strings / friendly text of 2 MiB", best / friendly.large, kFriendlyTarget);
    }

    // Bounded prefixes of a long output: the shell summary and the error
    // detail of a 2 MiB output redact only its first few thousand
    // characters, so each costs well under a redaction of the whole.
    {
        // The error detail's own patterns are compiled on its first call.
        const Json warm("warm up");
        (void)DesktopPublicDiagnostics::errorDetail(&warm);
    }
    const std::string output = repeated(kFriendly, kLarge);
    const Json result{{"output", output}};
    const Json text(output);
    std::vector<double> summary;
    std::vector<double> detail;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        const Json event =
            DesktopPublicRuntime::projectToolResult(Json::object(), "bash", std::nullopt, result, std::nullopt);
        summary.push_back(bench::microsSince(t0) / 1000.0);
        t0 = Clock::now();
        const bool redacted = DesktopPublicDiagnostics::errorDetail(&text).has_value();
        detail.push_back(bench::microsSince(t0) / 1000.0);
        if (!event.contains("tool") || !redacted) {
            targets.failed("the shell summary or the error detail did not come");
            break;
        }
    }
    std::printf("  shell summary of a 2 MiB output %.2f ms, error detail of it %.2f ms (medians)\n",
                bench::median(summary), bench::median(detail));
    targets.ratio("shell summary of 2 MiB / redaction of friendly text of 2 MiB", bench::median(summary) / friendly.large,
                  kPrefixTarget);
    targets.ratio("error detail of 2 MiB / redaction of friendly text of 2 MiB", bench::median(detail) / friendly.large,
                  kPrefixTarget);
    return targets.finish();
}

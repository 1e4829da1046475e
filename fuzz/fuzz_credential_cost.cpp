// The credential redactor's cost on any input: the input is a piece of text
// (as it is, or read through the recogniser's grammar: see `pieceOf`),
// repeated to `kBytes`, and its redaction must cost at most `kMultiple` times
// a redaction of friendly text (shell output and logs with a few secrets) of
// the same size. A path that reads the rest of the text again for each
// piece (quadratic) costs hundreds of times that at this size; the redactor's
// worst linear inputs cost under 10x. Cost is wall time, so that every
// scanner and every rule counts without being counted by hand: an input over
// the multiple is timed again (the least of three, friendly text timed
// beside it) before it fails, so that a pause of the process or a loaded
// machine never fails an input, only a slow one does. The sanitizers slow
// both sides alike.
//
// Its dictionary, fuzz/fuzz_credential_cost.dict, is made from the
// redactor's own tables (metered/CredentialRuleData.h) by
// fuzz_credential_cost_dict (see fuzz/CMakeLists.txt for the command).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "metered/CredentialRuleData.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace {

using Clock = std::chrono::steady_clock;

// The size an input is repeated to: large enough that reading the rest of
// the text per piece costs hundreds of times friendly text, small enough for
// hundreds of inputs a second.
constexpr std::size_t kBytes = 32 * 1024;
// The most an input may cost against friendly text of its size: far above
// the redactor's worst linear input (under 10x in bench/credential_redaction)
// and far below a quadratic path at `kBytes` (hundreds of times).
constexpr double kMultiple = 50.0;
// Pieces longer than this are not repeated: they are texts of their own.
constexpr std::size_t kMaxPiece = 512;

const char* const kFriendly = velmora::credential_rules::kFriendlyText;

std::string repeated(const std::string& piece) {
    std::string text;
    text.reserve(kBytes + piece.size());
    while (text.size() < kBytes) text += piece;
    text.resize(kBytes);
    return text;
}

double millisOf(const std::string& text) {
    const auto t0 = Clock::now();
    const auto redacted = velmora::DesktopPublicDiagnostics::redactCredentials(text);
    const double millis = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!redacted) {
        std::fprintf(stderr, "fuzz_credential_cost: the redactor refused an input\n");
        std::abort();
    }
    return millis;
}

double friendlyMillis(const std::string& friendly, int tries) {
    double best = 1e18;
    for (int k = 0; k < tries; ++k) best = std::min(best, millisOf(friendly));
    return best;
}

// The piece an input stands for. An input whose first byte is below 0x80 is
// the piece itself (after that byte). Otherwise it is read through the
// recogniser's grammar (its own tables, metered/CredentialRuleData.h), so
// that every combination of its tables is a few bytes away: the next bytes
// choose a kind of name, an operator, a value opener and whether it is
// closed and escaped as JSON text, and the rest follows the value.
std::string pieceOf(const std::uint8_t* data, std::size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 1),
                           size - std::min<std::size_t>(size, 1));
    if (data[0] < 0x80 || size < 5) return rest;
    const velmora::credential_rules::RuleData& rules = velmora::credential_rules::ruleData();
    const auto& name = rules.nameKinds[data[1] % rules.nameKinds.size()];
    const auto& op = rules.operators[data[2] % rules.operators.size()];
    const auto& opener = rules.valueOpeners[data[3] % rules.valueOpeners.size()];
    const bool closed = data[4] & 1;
    const bool escaped = data[4] & 2;
    std::string piece = name.name + op.text + (data[4] & 4 ? "" : " ") + opener.open +
                        (closed ? "v4lue" + opener.close : "") + rest.substr(4);
    if (!escaped) return piece;
    std::string out;
    for (char c : piece) {
        if (c == '"' || c == '\\') out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxPiece) return 0;
    static const std::string friendly = repeated(kFriendly);
    static const double friendlyAtStart = friendlyMillis(friendly, 5);
    const std::string piece = pieceOf(data, size);
    if (piece.empty()) return 0;
    const std::string text = repeated(piece);
    double millis = millisOf(text);
    if (millis <= kMultiple * friendlyAtStart) return 0;
    // Over the multiple: again, the least of three, beside friendly text.
    millis = std::min({millis, millisOf(text), millisOf(text)});
    const double friendlyNow = friendlyMillis(friendly, 3);
    if (millis > kMultiple * friendlyNow) {
        std::string shown;
        for (unsigned char c : piece.substr(0, 120)) {
            char byte[8];
            std::snprintf(byte, sizeof byte, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02X", c);
            shown += byte;
        }
        std::fprintf(stderr, "fuzz_credential_cost: %zu bytes of \"%s\" cost %.1f ms, %.0fx friendly text (%.2f ms)\n",
                     kBytes, shown.c_str(), millis, millis / friendlyNow, friendlyNow);
        std::abort();
    }
    return 0;
}

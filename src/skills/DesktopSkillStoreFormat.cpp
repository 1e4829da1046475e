// The SKILL.md front-matter parser, the id rule, and index.json's dates and
// bytes.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/CanonicalJson.h"
#include "base/CivilDate.h"
#include "base/Unicode.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace {

constexpr std::string_view kNoFrontMatter = "SKILL.md 缺少有效的 frontmatter。";
constexpr std::string_view kBadNameOrDescription = "SKILL.md 的 name 或 description 无效。";
constexpr std::string_view kBadIndentation = "SKILL.md 的 description 缩进无效。";
constexpr std::string_view kNotPlainText = "SKILL.md 只能包含纯文本内容。";

// All rule failures share one code, so only the message tells them apart. The checks in `parse`
// therefore run in an order that decides which message the user sees.
Failure<DesktopSkillStoreError> invalidFile(std::string_view message) {
    return Failure<DesktopSkillStoreError>{{"SKILL_FILE_INVALID", std::string(message)}};
}

// The length of the line break at `i` (LF, VT, FF, CR, U+0085, U+2028,
// U+2029), or 0. Each break stands on its own: CR LF is two.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    // The bounds test comes first, so a sequence cut off at the end of the text counts as no break
    // instead of being read past.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(text[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

// An ASCII byte that is no break: it cannot begin one.
bool plainASCII(unsigned char c) { return c < 0x80 && (c < 0x0A || c > 0x0D); }

// The first `limit` lines of `text`.
std::vector<std::string_view> firstLines(std::string_view text, std::size_t limit) {
    // The views point into `text`, which must outlive them. With a limit above zero there is at
    // least one line, even for empty text, which is what lets `parse` call `front()` unchecked. A
    // trailing break yields a last empty line: "a\n" gives "a" and "".
    std::vector<std::string_view> lines;
    lines.reserve(std::min<std::size_t>(limit, 32));
    std::size_t start = 0;
    std::size_t i = 0;
    while (lines.size() < limit) {
        while (i < text.size() && plainASCII(static_cast<unsigned char>(text[i]))) ++i;
        if (i == text.size()) {
            lines.push_back(text.substr(start));
            break;
        }
        if (const std::size_t len = lineBreakAt(text, i)) {
            lines.push_back(text.substr(start, i - start));
            // CR LF ends two lines, the second one empty: "---\r\nname: x" gives "---", "" and
            // "name: x". A CR LF file thus uses up the 256-line window after about 128 visible
            // lines.
            i += len;
            start = i;
        } else {
            // Stepping one byte into a multi-byte character does no harm: continuation bytes are
            // 0x80 to 0xBF, so none can pass for the 0xC2 or 0xE2 that begins a break.
            ++i;
        }
    }
    return lines;
}

bool startsIndented(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

bool isDigit1To9(char c) { return c >= '1' && c <= '9'; }

// The first digit 1-9 of the header's first word (up to its first white space).
std::optional<std::size_t> headerIndentation(std::string_view header) {
    for (char c : header) {
        // Stopping here keeps digits in a trailing note out: ">-2 # 4" gives 2, while "| # 4"
        // gives nothing.
        if (c == ' ' || c == '\t') break;
        if (isDigit1To9(c)) return static_cast<std::size_t>(c - '0');
    }
    return std::nullopt;
}

// Tabs do not count, so a line indented by a tab has zero leading spaces although `startsIndented`
// accepts it.
std::size_t leadingSpaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

// Removes one pair of outer double or single quotes.
std::string unquoted(std::string value) {
    // A lone quote character is both first and last, so without this test it would be taken for a
    // pair.
    if (value.size() < 2) return value;
    const char first = value[0];
    const char last = value[value.size() - 1];
    if ((first == '"' || first == '\'') && last == first) return value.substr(1, value.size() - 2);
    return value;
}

// No scalar below U+0020 other than TAB, LF and CR. Bytes below 0x20 are
// always whole scalars in UTF-8.
bool isPlainText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
}

}  // namespace

// The whole value must match, otherwise it is an ordinary one-line value. In "|2 # note" the digit
// moves `i` to 2 and the blank moves `j` to 3, where '#' is found. "|2# note" fails because no
// blank precedes the '#', and "> text" fails because no '#' follows.
bool DesktopSkillStore::isBlockHeader(std::string_view v) {
    // ^[|>](?:[1-9][+-]?|[+-][1-9]?)?(?:[ \t]+#.*)?$
    if (v.empty() || (v[0] != '|' && v[0] != '>')) return false;
    std::size_t i = 1;
    auto sign = [&](std::size_t at) { return at < v.size() && (v[at] == '+' || v[at] == '-'); };
    if (i < v.size() && isDigit1To9(v[i])) {
        ++i;
        if (sign(i)) ++i;
    } else if (sign(i)) {
        ++i;
        if (i < v.size() && isDigit1To9(v[i])) ++i;
    }
    if (i == v.size()) return true;
    std::size_t j = i;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    return j > i && j < v.size() && v[j] == '#';
}

bool DesktopSkillStore::isValidSkillID(std::string_view id) {
    // ^[a-z0-9][a-z0-9-]{0,127}$
    if (id.empty() || id.size() > 128) return false;
    auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The id becomes a folder name under the store root. With no slash or dot allowed, it stays a
    // single path component.
    if (!lowerOrDigit(id.front())) return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

// Walks the lines once, keeping the last value of a repeated key, and checks the values only after
// the closing fence is found. Unknown keys are ignored.
DesktopSkillStore::Outcome<DesktopSkillStore::Parsed> DesktopSkillStore::parse(std::string_view content) {
    const std::vector<std::string_view> lines = firstLines(content, frontMatterLineWindow);
    if (unicode::trim(lines.front()) != "---") return invalidFile(kNoFrontMatter);
    if (lines.size() < 2) return invalidFile(kBadNameOrDescription);

    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> header;
    bool closed = false;
    std::size_t i = 1;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        // This test precedes the fence test, so an indented "---" does not close the block.
        if (startsIndented(line)) {  // a continuation line of a key that is not read
            ++i;
            continue;
        }
        if (unicode::trim(line) == "---") {
            closed = true;
            break;
        }
        // Only the first colon splits the line: "description: a: b" keeps "a: b".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            ++i;
            continue;
        }
        const std::string key = unicode::trim(line.substr(0, colon));
        std::string value = unicode::trim(line.substr(colon + 1));
        ++i;

        if (key == "description") {
            // A repeated key starts afresh, so a header from an earlier block never accompanies a
            // later one-line description.
            description.reset();
            header.reset();
            if (isBlockHeader(value)) {
                std::optional<std::size_t> indentation = headerIndentation(value);
                std::string collected;
                for (; i < lines.size(); ++i) {
                    const std::string_view blockLine = lines[i];
                    const std::string trimmed = unicode::trim(blockLine);
                    // Blank lines are skipped before the indentation checks, including the empty
                    // ones that CR LF produces.
                    if (trimmed.empty()) continue;
                    if (!startsIndented(blockLine)) break;  // the walk goes on with this line
                    const std::size_t spaces = leadingSpaces(blockLine);
                    if (!indentation) indentation = spaces;
                    // The header's digit or the first non-blank line sets the minimum. After a
                    // first line of 4 spaces, 6 is accepted and 2 is refused. A tab-indented line
                    // counts 0 and is refused too.
                    if (*indentation < 1 || spaces < *indentation) return invalidFile(kBadIndentation);
                    if (!collected.empty()) collected.push_back(' ');
                    collected += trimmed;
                }
                // Both `|` and `>` blocks end up as one line joined by spaces. A block without
                // text gives an empty description, refused below.
                description = unicode::collapseWhiteSpace(collected);
                header = std::move(value);
                // Skips the unquoting, so quotes around block text are kept, and `value` is not
                // used after the move.
                continue;
            }
        }
        value = unquoted(std::move(value));
        if (key == "name") {
            name = std::move(value);
        } else if (key == "description") {
            description = std::move(value);
        }
    }
    if (!closed) return invalidFile(kBadNameOrDescription);
    if (!name || !DesktopHostSkillCatalog::validName(*name)) return invalidFile(kBadNameOrDescription);
    // The limit counts UTF-8 bytes: at three bytes a character, 341 characters fit.
    if (!description || description->empty() || description->size() > maxSkillDescriptionBytes ||
        description->find_first_of("\r\n") != std::string::npos) {
        return invalidFile(kBadNameOrDescription);
    }
    // Covers the whole text, prompt included, and runs last so that front-matter errors are
    // reported first. VT and FF split lines above but are refused here.
    if (!isPlainText(content)) return invalidFile(kNotPlainText);
    return Parsed{std::move(*name), std::move(*description), std::move(header)};
}

// --- Dates ----------------------------------------------------------------

std::string DesktopSkillStore::formatDate(std::int64_t secondsSince1970) {
    const auto t = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
    // The conversion fails when the year does not fit `tm_year`; the fallback is still a date
    // `parseDate` can read.
    if (!::gmtime_r(&t, &utc)) return "1970-01-01T00:00:00Z";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::optional<std::int64_t> DesktopSkillStore::parseDate(std::string_view text) {
    auto millis = civil_date::parseInternetDateTime(text, civil_date::Fraction::forbidden);
    if (!millis) return std::nullopt;
    // Fractions were refused, so the division is exact, also before 1970: -1000 gives -1.
    return *millis / 1000;
}

// --- index.json -----------------------------------------------------------

std::optional<std::string> DesktopSkillStore::encodeManifest(const Manifest& manifest) {
    Json records = Json::array();
    for (const Record& r : manifest.records) {
        records.push_back(Json{{"byteCount", r.byteCount},
                               {"description", r.description},
                               {"id", r.id},
                               {"importedAt", formatDate(r.importedAt)},
                               {"name", r.name},
                               {"updatedAt", formatDate(r.updatedAt)}});
    }
    Json index{{"records", std::move(records)}};
    if (manifest.selectedID) index["selectedID"] = *manifest.selectedID;
    auto text = canonical::canonicalJson(index);
    // On failure `persistManifest` stops before writing, leaving the saved index unchanged.
    if (!text) return std::nullopt;
    return std::move(*text);
}

// All or nothing: one malformed record rejects the index, which `loadManifest` reports as corrupt.
// Only shape and dates are checked here; id syntax, duplicates and whether `selectedID` names a
// record are not.
std::optional<DesktopSkillStore::Manifest> DesktopSkillStore::decodeManifest(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    const Json* records = json::array(*value, "records");
    if (!records) return std::nullopt;
    Manifest manifest;
    manifest.records.reserve(records->size());
    for (const Json& item : *records) {
        auto id = json::string(item, "id");
        auto name = json::string(item, "name");
        auto description = json::string(item, "description");
        auto byteCount = json::integer(item, "byteCount");
        auto importedAtText = json::string(item, "importedAt");
        auto updatedAtText = json::string(item, "updatedAt");
        if (!id || !name || !description || !byteCount || !importedAtText || !updatedAtText) return std::nullopt;
        auto importedAt = parseDate(*importedAtText);
        auto updatedAt = parseDate(*updatedAtText);
        if (!importedAt || !updatedAt) return std::nullopt;
        manifest.records.push_back(
            Record{std::move(*id), std::move(*name), std::move(*description), *byteCount, *importedAt, *updatedAt});
    }
    // An explicit null means no selection, as does a missing key; any other non-string rejects the
    // index.
    if (const Json* selected = json::member(*value, "selectedID"); selected && !selected->is_null()) {
        auto text = json::asString(*selected);
        if (!text) return std::nullopt;
        manifest.selectedID = std::move(*text);
    }
    return manifest;
}

}  // namespace velmora

// What the stores' tests do to a store's file: reads that fail with system
// errors before they go through, and the temporary files of writes cut off
// before their rename (under the name every store's write gives them now,
// and under a store's earlier name), beside files that merely look like
// them.
#pragma once

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/Uuid.h"

namespace velmora::testing {

// The read of a store file at start: the first reads fail with `errors`, one
// each, then reads go through as `readBounded` reads; no pause is waited.
struct FailingStoreReads {
    std::vector<int> errors;
    std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);

    files::StoreReadOptions options() const {
        files::StoreReadOptions options;
        options.read = [errors = errors, reads = reads](const std::filesystem::path& path, std::size_t maxBytes,
                                                        bool ownerOnly, int* systemError) -> Result<std::string> {
            const std::size_t n = (*reads)++;
            if (n < errors.size()) {
                *systemError = errors[n];
                return fail("FILE_IO_FAILED", "Could not open the file: " + std::string(std::strerror(errors[n])));
            }
            return files::readBounded(path, maxBytes, ownerOnly, systemError);
        };
        options.pause = [](std::chrono::milliseconds) {};
        return options;
    }
    // A failure that outlasts every try.
    static FailingStoreReads lasting(int error) { return FailingStoreReads{std::vector<int>(16, error)}; }
};

// A system error a read of a regular file can fail with, drawn at random:
// whichever it is, it says nothing of the file. A store that told them
// apart by a list of its own would fail on some draw.
inline int anyReadError() {
    static const int errors[] = {EMFILE, ENFILE, EIO,     ENOMEM, EACCES, EPERM,     EINTR,
                                 EAGAIN, ENOSPC, ENOBUFS, EBUSY,  EDQUOT, EOVERFLOW, ETIMEDOUT};
    static std::mt19937 random{std::random_device{}()};
    return errors[std::uniform_int_distribution<std::size_t>(0, std::size(errors) - 1)(random)];
}
inline std::string errorNames(const std::vector<int>& errors) {
    std::string names;
    for (const int error : errors) names += (names.empty() ? "" : ", ") + std::string(std::strerror(error));
    return names;
}

// The reads at start every store that reads its file once is tried with:
// failures that a try again absorbs, and failures that outlast the tries.
struct StoreReadCase {
    std::string label;
    FailingStoreReads reads;
    bool readable;  // whether the store reads its file in the end
};
inline std::vector<StoreReadCase> storeReadCases() {
    std::vector<StoreReadCase> cases;
    for (const std::vector<int>& errors : {std::vector<int>{anyReadError()}, {anyReadError(), anyReadError()}}) {
        cases.push_back({"once: " + errorNames(errors), {errors}, true});
    }
    for (const int error : {anyReadError(), anyReadError()}) {
        cases.push_back({"every time: " + errorNames({error}), FailingStoreReads::lasting(error), false});
    }
    return cases;
}

// The same for a store that reads its file at every call: failures that the
// tries of one call absorb, and failures that outlast every try of the first
// `failingCalls` calls (the call after them reads the file).
struct EveryCallReadCase {
    std::string label;
    FailingStoreReads reads;
    std::size_t failingCalls;
};
inline std::vector<EveryCallReadCase> everyCallReadCases() {
    const std::size_t triesPerCall = files::StoreReadOptions{}.retryPauses.size() + 1;
    std::vector<EveryCallReadCase> cases;
    for (const std::vector<int>& errors : {std::vector<int>{anyReadError()}, {anyReadError(), anyReadError()}}) {
        cases.push_back({"once: " + errorNames(errors), {errors}, 0});
    }
    for (const std::size_t calls : {1, 2}) {
        const int error = anyReadError();
        cases.push_back({"every try of " + std::to_string(calls) + " call(s): " + errorNames({error}),
                         {std::vector<int>(calls * triesPerCall, error)}, calls});
    }
    return cases;
}

// Leftovers of cut-off writes of the store file `name` in `folder`, and the
// files beside them that must stay. `formerName(upper, lower)` is the
// store's earlier temporary name for a UUID in upper and lower case (none:
// the store always named them as `writeAtomically` does).
class StoreLeftovers {
public:
    using FormerName = std::function<std::string(const std::string& upperUuid, const std::string& lowerUuid)>;

    StoreLeftovers(std::filesystem::path folder, std::string name, FormerName formerName = {})
        : folder_(std::move(folder)), name_(std::move(name)) {
        std::filesystem::create_directories(folder_);
        for (int i = 0; i < 2; ++i) {
            const std::string fresh = files::temporaryNameFor(name_);
            leftovers_.push_back(fresh);
            kept_.push_back(fresh.substr(1));                    // not hidden
            kept_.push_back(fresh + "0");                        // one digit more
            kept_.push_back(fresh.substr(0, fresh.size() - 1));  // one fewer
            kept_.push_back(fresh.substr(0, fresh.size() - 1) + "G");  // not a digit
        }
        kept_.push_back(".other-store.json.tmp-00112233aabbccdd");
        kept_.push_back(name_ + ".unreadable");
        if (formerName) {
            for (int i = 0; i < 2; ++i) {
                const std::string lower = uuid::make();
                const std::string upper = upperCase(lower);
                const std::string former = formerName(upper, lower);
                leftovers_.push_back(former);
                // The UUID in the other case, a character short or long, a
                // name that goes on: not the store's.
                if (const std::string other = formerName(lower, upper); other != former) kept_.push_back(other);
                kept_.push_back(formerName(upper.substr(1), lower.substr(1)));
                kept_.push_back(formerName(upper + "A", lower + "a"));
                kept_.push_back(former + ".bak");
            }
        }
        for (const std::string& leftover : leftovers_) write(leftover, "{\"half");
        for (const std::string& kept : kept_) write(kept, "kept");
        // A folder and a link under leftovers' names are not the writer's:
        // neither goes, nor what the link names.
        write("link-target", "target");
        folderName_ = files::temporaryNameFor(name_);
        std::filesystem::create_directory(folder_ / folderName_);
        linkName_ = files::temporaryNameFor(name_);
        std::filesystem::create_symlink(folder_ / "link-target", folder_ / linkName_);
    }

    // Every leftover gone, everything else there as it was.
    void expectOnlyLeftoversRemoved() const {
        for (const std::string& leftover : leftovers_) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder_ / leftover))) << leftover;
        }
        for (const std::string& kept : kept_) EXPECT_EQ(contents(folder_ / kept), "kept") << kept;
        EXPECT_EQ(contents(folder_ / "link-target"), "target");
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder_ / folderName_)));
        EXPECT_TRUE(std::filesystem::is_symlink(folder_ / linkName_));
    }

private:
    static std::string upperCase(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::filesystem::path folder_;
    std::string name_;
    std::vector<std::string> leftovers_;
    std::vector<std::string> kept_;
    std::string folderName_;
    std::string linkName_;
};

}  // namespace velmora::testing

// The app-library mutation journal in a scratch folder: input rules, one write
// from approval to commit, retries, receipts, stale preparations, corrupt
// journals and a second process on the same journal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/CanonicalJson.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "runs/DesktopAppLibraryMutation.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

// Drives DesktopAppLibraryMutation through whole writes against a journal in a scratch folder. A
// write is first journaled as prepared, then approved, marked as dispatching, sent to the page as
// an envelope, and settled by the page's answer. The fixture scripts the approval, the page and
// the clock, and can run further calls while one waits. Each test then compares three things: the
// answer returned, the envelopes the page was sent and the records left in the file. Retries and
// status queries read that file, so its state decides whether a write is asked for again, checked
// by receipt or answered from storage.
constexpr const char* kOwner = "account-1";
constexpr const char* kConversation = "conversation-1";
constexpr const char* kOperation = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherOperation = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Two calls with different ids and the same title have identical content, which the alias tests
// depend on.
Json createInput(const std::string& operationId, const std::string& title = "Title") {
    return Json{{"collection", "copies"},
                {"action", "create"},
                {"operationId", operationId},
                {"record", {{"title", title}, {"body", "Body / text"}}}};
}

// An empty id leaves the key out, which asks about the conversation without naming an operation.
Json statusInput(const std::string& operationId = "") {
    Json input{{"collection", "copies"}, {"action", "operation_status"}};
    if (!operationId.empty()) input["operationId"] = operationId;
    return input;
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of a value with its keys sorted: stored results come back sorted.
std::string sorted(const Json& value) { return json::write(value, json::WriteOptions{true}).value_or("?"); }

// Replacing a file through a rename gives the path another inode, so an unchanged number shows
// that the journal was not rewritten. The result is 0 if there is nothing at the path, and a link
// is looked at itself, not its target.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A journal with a manual clock and scripted callbacks that record what the
// page was sent.
class AppLibraryJournal : public ::testing::Test {
protected:
    // Each call gives a separate instance over the same folder, the way another process would have
    // one. The clock is read at each use, so a test moves time by changing the field.
    DesktopAppLibraryMutation makeJournal() {
        return DesktopAppLibraryMutation(dir.path() / "journal", [this] { return clock; });
    }

    // The callbacks answer, in order, whether the run is still current, whether the write is
    // approved and what the page replied. They read the fixture's fields when they are called, so
    // a nested call can change the outcome of the one around it.
    Json run(DesktopAppLibraryMutation& journal, const Json& input) {
        return journal.execute(
            kOwner, kConversation, input, [this] { return currentAnswer; },
            [this] {
                ++authorizations;
                // One-shot: a nested call made from it asks no further.
                if (auto during = std::exchange(duringAuthorize, nullptr)) during();
                return approve;
            },
            [this](const Json& envelope) {
                sent.push_back(envelope);
                if (pageAnswer) return pageAnswer(envelope);
                // The default reply has equal revisions, so checking it as a receipt reports no
                // later change to the record.
                return Json{{"status", "committed"}, {"id", "c1"}, {"revision", 1}, {"currentRevision", 1},
                            {"title", "a/b"}};
            });
    }

    // Returns the records in file order. A missing or unparsable journal gives an empty list, so
    // tests check the size before they index where that matters.
    std::vector<Json> records(const DesktopAppLibraryMutation& journal) const {
        auto parsed = json::parse(readFile(journal.journalPath(kOwner, kConversation)));
        if (!parsed || !parsed->is_array()) return {};
        return std::vector<Json>(parsed->begin(), parsed->end());
    }

    testing::TempDir dir;
    // Milliseconds; a write begun at this time gets the deadline 1009000.
    double clock = 1'000'000;
    bool currentAnswer = true;
    bool approve = true;
    int authorizations = 0;
    std::function<void()> duringAuthorize;
    std::function<Json(const Json&)> pageAnswer;
    std::vector<Json> sent;
};

TEST(AppLibraryMutationInput, FollowsTheLimits) {
    const std::string id = kOperation;
    auto create = [&](Json record) {
        return Json{{"collection", "copies"}, {"action", "create"}, {"operationId", id}, {"record", std::move(record)}};
    };
    // The body is blank on purpose: an update may blank a body, while a create with a blank body
    // is refused.
    auto update = [&](Json revision) {
        return Json{{"collection", "copies"},     {"action", "update"},     {"operationId", id},
                    {"id", "copy-1"},             {"expectedRevision", std::move(revision)},
                    {"record", {{"body", "  "}}}};
    };
    // The repeated tags are all equal, so the case of 20 also shows that duplicates are accepted.
    auto tags = [](std::size_t n) { return Json(std::vector<std::string>(n, "tag")); };
    auto platforms = [](std::size_t n) { return Json(std::vector<std::string>(n, "web")); };
    // "文" is one UTF-16 unit in three UTF-8 bytes: lengths are units.
    auto units = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "文";
        return s;
    };
    struct Case {
        const char* name;
        Json input;
        bool valid;
    };
    // Most limits appear as a pair, the last accepted value and the first refused one. A revision
    // is a whole number from 1 to 2^53-1; 2.0 counts as whole, while 1.5, true and "1" do not. An
    // operation id is accepted in either letter case, and a create may not bring a record id.
    const std::vector<Case> cases = {
        {"plain create", create({{"title", "t"}, {"body", "b"}}), true},
        {"20 tags", create({{"title", "t"}, {"body", "b"}, {"tags", tags(20)}}), true},
        {"21 tags", create({{"title", "t"}, {"body", "b"}, {"tags", tags(21)}}), false},
        {"10 platforms", create({{"title", "t"}, {"body", "b"}, {"platforms", platforms(10)}}), true},
        {"11 platforms", create({{"title", "t"}, {"body", "b"}, {"platforms", platforms(11)}}), false},
        {"blank tag", create({{"title", "t"}, {"body", "b"}, {"tags", {" \n"}}}), false},
        {"tag of 80", create({{"title", "t"}, {"body", "b"}, {"tags", {units(80)}}}), true},
        {"tag of 81", create({{"title", "t"}, {"body", "b"}, {"tags", {units(81)}}}), false},
        {"title of 240", create({{"title", units(240)}, {"body", "b"}}), true},
        {"title of 241", create({{"title", units(241)}, {"body", "b"}}), false},
        // Counted before trimming: 239 units plus two spaces is too long.
        {"title of 241 with spaces", create({{"title", " " + units(239) + " "}, {"body", "b"}}), false},
        {"body of 24000", create({{"title", "t"}, {"body", units(24000)}}), true},
        {"body of 24001", create({{"title", "t"}, {"body", units(24001)}}), false},
        {"blank create body", create({{"title", "t"}, {"body", "\n\t "}}), false},
        {"blank title", create({{"title", "  "}, {"body", "b"}}), false},
        {"status", create({{"title", "t"}, {"body", "b"}, {"status", "已发布"}}), true},
        {"unknown status", create({{"title", "t"}, {"body", "b"}, {"status", "draft"}}), false},
        {"unknown record key", create({{"title", "t"}, {"body", "b"}, {"colour", "red"}}), false},
        {"create with id",
         Json{{"collection", "copies"}, {"action", "create"}, {"operationId", id}, {"id", "x"},
              {"record", {{"title", "t"}, {"body", "b"}}}},
         false},
        {"create without operation id",
         Json{{"collection", "copies"}, {"action", "create"}, {"record", {{"title", "t"}, {"body", "b"}}}}, false},
        {"upper-case operation id", createInput("0F8FAD5B-D9CB-469F-A165-70867728950E"), true},
        {"operation id not a UUID", createInput("not-a-uuid"), false},
        {"other collection",
         Json{{"collection", "notes"}, {"action", "create"}, {"operationId", id},
              {"record", {{"title", "t"}, {"body", "b"}}}},
         false},
        {"unknown action", Json{{"collection", "copies"}, {"action", "delete"}, {"operationId", id}}, false},
        {"empty object", Json::object(), false},
        {"not an object", Json::array(), false},
        {"status query", statusInput(), true},
        {"status query with id", statusInput(kOperation), true},
        {"status query with a record",
         Json{{"collection", "copies"}, {"action", "operation_status"}, {"record", {{"title", "t"}}}}, false},
        {"update with blank body", update(1), true},
        {"revision 2^53-1", update(9007199254740991LL), true},
        {"revision 2^53", update(9007199254740992LL), false},
        {"revision 2.0", update(2.0), true},
        {"revision 1.5", update(1.5), false},
        {"revision 0", update(0), false},
        {"revision true", update(true), false},
        {"revision as text", update("1"), false},
        {"update with empty record",
         Json{{"collection", "copies"}, {"action", "update"}, {"operationId", id}, {"id", "c"},
              {"expectedRevision", 1}, {"record", Json::object()}},
         false},
        {"update id of 200",
         Json{{"collection", "copies"}, {"action", "update"}, {"operationId", id}, {"id", units(200)},
              {"expectedRevision", 1}, {"record", {{"title", "t"}}}},
         true},
        {"update id of 201",
         Json{{"collection", "copies"}, {"action", "update"}, {"operationId", id}, {"id", units(201)},
              {"expectedRevision", 1}, {"record", {{"title", "t"}}}},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopAppLibraryMutation::valid(c.input), c.valid) << c.name;
    }
}

TEST_F(AppLibraryJournal, AWriteIsJournaledApprovedAndCommitted) {
    auto journal = makeJournal();
    const Json answer = run(journal, createInput(kOperation));
    EXPECT_EQ(json::string(answer, "status"), "committed");
    EXPECT_EQ(authorizations, 1);
    ASSERT_EQ(sent.size(), 1u);
    const Json& envelope = sent[0];
    EXPECT_EQ(json::string(envelope, "owner"), kOwner);
    // The deadline is 9000 ms past the clock, here 1000000 + 9000 = 1009000. The journal holds the
    // same number, which later decides when a lost write can be given up.
    EXPECT_EQ(json::number(envelope, "deadline"), clock + 9000);
    EXPECT_EQ(json::string(envelope, "digest")->size(), 64u);
    // The mark is absent on a real write; it is set when the page should look up an outcome and
    // write nothing.
    EXPECT_FALSE(json::member(envelope, "receiptOnly"));

    const auto path = journal.journalPath(kOwner, kConversation);
    EXPECT_EQ(testing::modeOf(path), 0600);
    EXPECT_EQ(testing::modeOf(dir.path() / "journal"), 0700);
    EXPECT_EQ(testing::modeOf(dir.path() / "journal" / ".lock"), 0600);
    // The file is canonical: sorted keys, compact, "/" escaped.
    const std::string bytes = readFile(path);
    EXPECT_NE(bytes.find(R"("createdAt":1000000,"deadline":1009000,"digest":)"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("title":"a\/b")"), std::string::npos) << bytes;
    auto recorded = records(journal);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(json::string(recorded[0], "status"), "committed");
    // The record names the instance that prepared it, which lets another instance tell its own
    // preparations from foreign ones.
    EXPECT_EQ(json::string(recorded[0], "instance"), journal.instance());
    EXPECT_EQ(json::string(recorded[0], "operationKey"), json::string(envelope, "operationKey"));
}

// A write of the journal cut off by a killed process leaves its temporary
// file beside it; the next process's first write of that journal removes it,
// and never another journal's or a file of another name.
TEST_F(AppLibraryJournal, AWriteRemovesTheCutOffWritesOfItsJournal) {
    auto journal = makeJournal();
    const auto path = journal.journalPath(kOwner, kConversation);
    // The journal has not written anything yet, so its folder has to be made for the leftover
    // files.
    std::filesystem::create_directories(path.parent_path());
    const std::string name = path.filename().string();
    const auto leftover = path.parent_path() / files::temporaryNameFor(name);
    // Two near misses: a temporary file of another journal, and one that begins like this
    // journal's but does not end in the generated form.
    const auto others = {path.parent_path() / files::temporaryNameFor("other.json"),
                         path.parent_path() / ("." + name + ".tmp-kept")};
    for (const auto& file : others) std::ofstream(file) << "[]";
    std::ofstream(leftover) << "[";
    EXPECT_EQ(json::string(run(journal, createInput(kOperation)), "status"), "committed");
    EXPECT_FALSE(std::filesystem::exists(leftover));
    for (const auto& file : others) EXPECT_TRUE(std::filesystem::exists(file)) << file;
    // The half-written "[" was discarded, not read as a journal: the single record is the new
    // write.
    EXPECT_EQ(records(journal).size(), 1u);
}

TEST_F(AppLibraryJournal, ARetryOfACommittedWriteAsksOnlyForTheReceipt) {
    auto journal = makeJournal();
    run(journal, createInput(kOperation));
    // The same operation, its id in upper case.
    std::string upper = kOperation;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json answer = run(journal, createInput(upper));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::boolean(sent[1], "receiptOnly"), true);
    EXPECT_EQ(sent[1]["operationKey"], sent[0]["operationKey"]);
    // The answer carries the lower-case id. Ids are brought to one form before the lookup, so the
    // upper-case retry finds the existing record and adds none.
    EXPECT_EQ(json::string(answer, "operationId"), kOperation);
    EXPECT_FALSE(json::member(answer, "isError"));
    // The count is still that of the first write: a receipt needs no new approval.
    EXPECT_EQ(authorizations, 1);
    EXPECT_EQ(records(journal).size(), 1u);
}

TEST_F(AppLibraryJournal, TheSameIdWithOtherContentConflicts) {
    auto journal = makeJournal();
    run(journal, createInput(kOperation));
    const std::string before = readFile(journal.journalPath(kOwner, kConversation));
    // The id is known but the content differs, so the call is refused before approval and the file
    // stays the same byte for byte.
    const Json answer = run(journal, createInput(kOperation, "Another title"));
    EXPECT_EQ(answer, (Json{{"isError", true}, {"code", "APP_OPERATION_CONFLICT"}}));
    EXPECT_EQ(readFile(journal.journalPath(kOwner, kConversation)), before);
}

TEST_F(AppLibraryJournal, RepeatedContentBecomesAnAliasOfTheFirstWrite) {
    auto journal = makeJournal();
    run(journal, createInput(kOperation));
    const Json answer = run(journal, createInput(kOtherOperation));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::boolean(sent[1], "receiptOnly"), true);
    EXPECT_EQ(sent[1]["operationKey"], sent[0]["operationKey"]) << "the receipt of the write that happened";
    EXPECT_EQ(json::string(answer, "operationId"), kOtherOperation);
    // The answer keeps the id the caller used and names the first write's id beside it, so both
    // can be traced.
    EXPECT_EQ(json::string(answer, "originalOperationId"), kOperation);
    EXPECT_EQ(authorizations, 1);
    auto recorded = records(journal);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(json::string(recorded[1], "status"), "committed");
    // The alias stores the key of the first write, under which the page can find the receipt; its
    // own key was never sent.
    EXPECT_EQ(recorded[1]["receiptKey"], sent[0]["operationKey"]);
}

TEST_F(AppLibraryJournal, AnOperationWaitingForApprovalBlocksOthersOfItsConversation) {
    auto journal = makeJournal();
    Json other, same, status;
    // These calls run inside the first one's approval, on the same journal. They can return
    // because the journal is not kept locked while a person decides.
    duringAuthorize = [&] {
        other = run(journal, createInput(kOtherOperation, "Other"));
        same = run(journal, createInput(kOperation));
        status = run(journal, statusInput());
    };
    const Json first = run(journal, createInput(kOperation));
    EXPECT_EQ(json::string(first, "status"), "committed");
    // The blocking operation's id follows the colon, so the caller knows which one to settle
    // first.
    EXPECT_EQ(other, (Json{{"isError", true}, {"code", std::string("APP_OPERATION_UNRESOLVED:") + kOperation}}));
    // Repeating the waiting operation does not ask for a second approval; the answer says that one
    // is pending.
    EXPECT_EQ(same, (Json{{"isError", true}, {"code", "APP_APPROVAL_PENDING"}, {"operationId", kOperation}}));
    EXPECT_EQ(json::string(status, "code"), "APP_APPROVAL_PENDING");
}

TEST_F(AppLibraryJournal, APreparationOfAnotherInstanceIsCancelledEvenByAStatusQuery) {
    auto first = makeJournal();
    auto second = makeJournal();
    Json status;
    duringAuthorize = [&] {
        // The second instance did not prepare this write, so it takes the record for an abandoned
        // preparation and cancels it, although the query asked only for its status.
        status = run(second, statusInput(kOperation));
    };
    const Json answer = run(first, createInput(kOperation));
    // After the approval the first instance reads the journal again, finds its record no longer
    // prepared and stops before dispatching.
    EXPECT_EQ(answer, (Json{{"isError", true}, {"code", "APP_OPERATION_CHANGED"}}));
    EXPECT_TRUE(sent.empty()) << "the page never sees a cancelled write";
    EXPECT_EQ(status, (Json{{"isError", true}, {"code", "APP_MUTATION_CANCELLED"}}));
    auto recorded = records(first);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(json::string(recorded[0], "status"), "cancelled");
}

TEST_F(AppLibraryJournal, ALostOutcomeIsSettledByTheReceiptAfterTheDeadline) {
    auto journal = makeJournal();
    // A timeout says nothing about whether the write happened, so it leaves the outcome open,
    // unlike a refusal such as APP_RECORD_CONFLICT.
    pageAnswer = [](const Json&) { return Json{{"isError", true}, {"code", "PAGE_TIMEOUT"}}; };
    EXPECT_EQ(run(journal, createInput(kOperation)),
              (Json{{"isError", true}, {"code", "APP_MUTATION_UNKNOWN"}, {"operationId", kOperation}}));
    // The record stays open in this state, and that is what holds back the next operation and
    // makes a retry ask for a receipt.
    EXPECT_EQ(json::string(records(journal)[0], "status"), "dispatching");
    // A new operation waits for it.
    EXPECT_EQ(json::string(run(journal, createInput(kOtherOperation, "Other")), "code"),
              std::string("APP_OPERATION_UNRESOLVED:") + kOperation);

    const auto path = journal.journalPath(kOwner, kConversation);
    const ino_t inode = inodeOf(path);
    // From here the page says it has no receipt. What that proves depends on the deadline.
    pageAnswer = [](const Json&) { return Json{{"status", "not_found"}}; };
    clock += 9000;  // at the deadline: the write may still land
    EXPECT_EQ(json::string(run(journal, createInput(kOperation)), "code"), "APP_MUTATION_UNKNOWN");
    EXPECT_EQ(inodeOf(path), inode) << "nothing changed, nothing written";
    // The clock is now 1009001, one past the deadline. A write can no longer land, so a missing
    // receipt becomes the final result not_applied.
    clock += 1;
    const Json late = run(journal, createInput(kOperation));
    EXPECT_EQ(late, (Json{{"isError", true}, {"code", "APP_MUTATION_NOT_APPLIED"}, {"operationId", kOperation}}));
    EXPECT_EQ(json::string(records(journal)[0], "status"), "not_applied");
    // From now on the stored result, without asking the page or rewriting.
    const auto asked = sent.size();
    const ino_t settled = inodeOf(path);
    // The answer now comes from the record, whose keys are sorted, so the two are compared in
    // sorted form.
    EXPECT_EQ(sorted(run(journal, createInput(kOperation))), sorted(late));
    EXPECT_EQ(sent.size(), asked);
    EXPECT_EQ(inodeOf(path), settled);
}

TEST_F(AppLibraryJournal, AReceiptOfADispatchedWriteCommitsIt) {
    auto journal = makeJournal();
    pageAnswer = [](const Json&) { return Json::array(); };  // not an object: unknown
    run(journal, createInput(kOperation));
    pageAnswer = [](const Json&) { return Json{{"status", "committed"}, {"revision", 2}, {"currentRevision", 3}}; };
    // A status query settles a dispatched write just as a retry does: it asks the page for the
    // receipt and stores the outcome.
    const Json answer = run(journal, statusInput(kOperation));
    // The write did commit, at revision 2, but the record has since moved to 3. The answer warns
    // of the change while operationStatus and the journal both say committed.
    EXPECT_EQ(json::string(answer, "code"), "APP_RECORD_CHANGED");
    EXPECT_EQ(json::string(answer, "operationStatus"), "committed");
    EXPECT_EQ(json::string(records(journal)[0], "status"), "committed");
}

TEST_F(AppLibraryJournal, RefusalsAndPageRefusalsAreFinal) {
    struct Case {
        const char* name;
        bool approve;
        // Whether the run is still current once the approval has been given, when the record is
        // already journaled but nothing has been sent.
        bool currentAfterApproval;
        Json page;
        const char* status;
        Json answer;
    };
    const std::vector<Case> cases = {
        {"denied", false, true, Json(), "denied",
         Json{{"isError", true}, {"code", "APP_MUTATION_DENIED"}, {"operationId", kOperation}}},
        {"run ended during approval", true, false, Json(), "cancelled",
         Json{{"isError", true}, {"code", "APP_MUTATION_CANCELLED"}}},
        {"page refused", true, true, Json{{"isError", true}, {"code", "APP_RECORD_CONFLICT"}}, "not_applied",
         Json{{"isError", true}, {"code", "APP_RECORD_CONFLICT"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder for each case: all cases use the same operation id and would otherwise find the
        // record of the one before.
        auto journal = DesktopAppLibraryMutation(dir.path() / ("journal-" + std::to_string(n++)), [this] { return clock; });
        approve = c.approve;
        // The run must be current at the start, since a call made for a run that is not current is
        // refused as invalid and leaves no record.
        currentAnswer = true;
        duringAuthorize = [&] { currentAnswer = c.currentAfterApproval; };
        pageAnswer = [&](const Json&) { return c.page; };
        EXPECT_EQ(run(journal, createInput(kOperation)), c.answer) << c.name;
        EXPECT_EQ(json::string(records(journal)[0], "status"), c.status) << c.name;
        // Set back so that the retry reaches the stored result. The approval hook has already been
        // used up and does not change it again.
        currentAnswer = true;
        authorizations = 0;
        sent.clear();
        EXPECT_EQ(sorted(run(journal, createInput(kOperation))), sorted(c.answer)) << c.name << ": retry";
        EXPECT_EQ(authorizations, 0) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name;
    }
}

TEST_F(AppLibraryJournal, InvalidCallsAndAMissingJournal) {
    auto journal = makeJournal();
    const Json invalid{{"isError", true}, {"code", "APP_MUTATION_INVALID"}};
    EXPECT_EQ(run(journal, Json{{"collection", "copies"}}), invalid);
    // An empty owner is refused even though the input is valid and all callbacks would agree.
    EXPECT_EQ(journal.execute("", kConversation, createInput(kOperation), [] { return true; }, [] { return true; },
                              [](const Json&) { return Json::object(); }),
              invalid);
    currentAnswer = false;
    EXPECT_EQ(run(journal, createInput(kOperation)), invalid);
    currentAnswer = true;
    // Asking about something never journaled is no error; the answer has a status and no code.
    EXPECT_EQ(run(journal, statusInput(kOperation)), (Json{{"status", "not_found"}}));
    EXPECT_EQ(run(journal, statusInput()), (Json{{"status", "not_found"}}));
    // Neither the refused calls nor the queries leave a journal file behind.
    EXPECT_FALSE(std::filesystem::exists(journal.journalPath(kOwner, kConversation)));
}

TEST_F(AppLibraryJournal, BrokenJournalsAreRefusedAndLeftAlone) {
    auto journal = makeJournal();
    const auto path = journal.journalPath(kOwner, kConversation);
    std::filesystem::create_directories(path.parent_path());
    // Removes the earlier file first and gives the new one the journal's own mode 0600, so a
    // refusal is due to the content and not to the permissions.
    const auto place = [&](const std::string& bytes) {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << bytes;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* code;
    };
    // Text that parses but has the wrong shape is reported as corrupt; text that does not parse
    // gives the unknown outcome.
    const std::vector<Case> cases = {
        {"not an array", R"({"a":1})", "APP_JOURNAL_CORRUPT"},
        {"record without digest", R"([{"operationKey":"k","status":"prepared"}])", "APP_JOURNAL_CORRUPT"},
        {"record not an object", R"([1])", "APP_JOURNAL_CORRUPT"},
        {"broken JSON", R"([{"operationKey":)", "APP_MUTATION_UNKNOWN"},
    };
    for (const auto& c : cases) {
        place(c.bytes);
        EXPECT_EQ(run(journal, createInput(kOperation)), (Json{{"isError", true}, {"code", c.code}})) << c.name;
        EXPECT_EQ(readFile(path), c.bytes) << c.name;
    }
    // A link in place of the journal is not followed, nor replaced.
    std::filesystem::remove(path);
    // The target holds a valid empty journal, so the link itself must cause the refusal.
    const auto elsewhere = dir.write("elsewhere.json", "[]");
    std::filesystem::create_symlink(elsewhere, path);
    EXPECT_EQ(json::string(run(journal, createInput(kOperation)), "code"), "APP_MUTATION_UNKNOWN");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(elsewhere), "[]");
    EXPECT_TRUE(sent.empty());
}

TEST(AppLibraryReceipt, RecordChangesSinceTheCommitAreReported) {
    const Json entry{{"operationId", "op"}, {"originalOperationId", "first"}};
    struct Case {
        const char* name;
        Json receipt;
        const char* code;  // nullptr: accepted as it is
    };
    // Both revisions missing counts as unchanged, but one without the other counts as a change,
    // because equality cannot be shown. Only a true boolean marks a deletion; the text "true" does
    // not.
    const std::vector<Case> cases = {
        {"no revisions", Json{{"status", "committed"}}, nullptr},
        {"same revisions", Json{{"status", "committed"}, {"revision", 2}, {"currentRevision", 2}}, nullptr},
        {"moved on", Json{{"status", "committed"}, {"revision", 2}, {"currentRevision", 3}}, "APP_RECORD_CHANGED"},
        {"only one revision", Json{{"status", "committed"}, {"revision", 2}}, "APP_RECORD_CHANGED"},
        {"deleted", Json{{"status", "committed"}, {"deleted", true}}, "APP_RECORD_DELETED"},
        {"deleted as text", Json{{"status", "committed"}, {"deleted", "true"}}, nullptr},
    };
    for (const auto& c : cases) {
        const Json checked = DesktopAppLibraryMutation::verifiedReceipt(c.receipt, entry);
        // The ids come from the journal entry, since none of these receipts has one.
        EXPECT_EQ(json::string(checked, "operationId"), "op") << c.name;
        EXPECT_EQ(json::string(checked, "originalOperationId"), "first") << c.name;
        if (!c.code) {
            EXPECT_EQ(json::string(checked, "status"), "committed") << c.name;
            EXPECT_FALSE(json::member(checked, "isError")) << c.name;
        } else {
            EXPECT_EQ(json::string(checked, "code"), c.code) << c.name;
            EXPECT_EQ(json::string(checked, "status"), "record_changed") << c.name;
            EXPECT_EQ(json::string(checked, "operationStatus"), "committed") << c.name;
        }
    }
    // An entry without an id takes the receipt's away.
    const Json bare = DesktopAppLibraryMutation::verifiedReceipt(Json{{"status", "committed"}, {"operationId", "x"}},
                                                                 Json::object());
    EXPECT_FALSE(json::member(bare, "operationId"));
}

// A write copies the text of the records it did not change from what it
// last wrote: whatever layout the file had, whichever object wrote last and
// whichever records changed (one in the middle, appended ones, the last one
// moved on), the file must stay exactly the canonical text of its records.
TEST_F(AppLibraryJournal, EveryWriteLeavesTheCanonicalTextOfItsRecords) {
    auto journal = makeJournal();
    // The second object writes the same file in between, so whatever text the first one remembers
    // from its last write is then out of date.
    auto other = makeJournal();
    const auto path = journal.journalPath(kOwner, kConversation);
    ASSERT_TRUE(files::ensurePrivateDirectory(path.parent_path()));
    // Laid out by hand: spaces, keys out of order, "/" plain, and a
    // preparation of an earlier process between two committed records.
    ASSERT_TRUE(files::writeAtomically(path, R"([ {"status": "committed", "operationKey": "k1", "digest": "d1",
        "result": {"url": "https://a/b", "id": "x"}},
      {"status": "prepared", "operationKey": "k2", "digest": "d2", "instance": "gone"},
      {"digest": "d3", "status": "committed", "operationKey": "k3"} ])"));

    // Mismatches are collected and reported together at the end, each with the moment at which it
    // was seen.
    std::vector<std::string> unequal;
    // Parses the file and writes it out canonically; the bytes must be equal. A file that does not
    // parse is compared with the text of null, so it is listed as well.
    auto check = [&](const std::string& when) {
        const std::string bytes = readFile(path);
        auto parsed = json::parse(bytes);
        auto canonical = parsed ? canonical::canonicalJson(*parsed) : canonical::canonicalJson(Json());
        if (!canonical || *canonical != bytes) unequal.push_back(when + ": " + bytes);
    };
    // The prepared record is written before the approval is asked for, so the file can be checked
    // at this point.
    duringAuthorize = [&] { check("after a begin"); };
    pageAnswer = [&](const Json&) {
        // Here the record is already marked as dispatching, which is one more write than the check
        // during approval saw.
        check("at the page");
        return Json{{"status", "committed"}, {"id", "c1"}, {"revision", 1}};
    };

    run(journal, createInput(kOperation));
    check("after the first write");
    duringAuthorize = [&] { check("after another object's begin"); };
    run(other, createInput(kOtherOperation, "Other"));
    check("after another object's write");
    duringAuthorize = [&] { check("after a begin over another object's write"); };
    // The first object writes again after the other one. Copying from its own older text would
    // lose or garble the other's record.
    run(journal, createInput("3b241101-e2bb-4255-8caf-4136c566a962", "Third"));
    check("after a write over another object's write");
    run(journal, createInput("6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b"));  // the first one's content: an alias
    check("after an alias");
    EXPECT_TRUE(unequal.empty()) << ::testing::PrintToString(unequal);

    auto recorded = records(journal);
    // Three records laid out by hand, three new writes and one alias make seven.
    ASSERT_EQ(recorded.size(), 7u);
    // The second one is the preparation of the instance "gone", which the first write cancelled;
    // the others keep their places around it.
    const std::vector<std::string> statuses{"committed", "cancelled", "committed", "committed",
                                            "committed", "committed", "committed"};
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(json::string(recorded[i], "status"), statuses[i]) << i;
    // The record was never changed, yet its keys are now in order and the address has survived the
    // escaping of its slashes.
    EXPECT_EQ(recorded[0]["result"], (Json{{"id", "x"}, {"url", "https://a/b"}}));
    EXPECT_EQ(json::string(recorded[6], "originalOperationId"), kOperation);
}

// A second process opens the same journal while this one's write is at the
// page: its new operation waits for the open one; its status query of it
// sees it dispatching (unknown to the page yet).
TEST_F(AppLibraryJournal, ASecondProcessSeesTheOpenOperation) {
    auto journal = makeJournal();
    std::string childCodes;
    // The fork happens inside the page's answer, when the write is dispatched and not yet settled.
    // The child can open the journal because no lock is held while the page works.
    pageAnswer = [&](const Json&) {
        int fds[2];
        if (::pipe(fds) != 0) return Json::object();
        const pid_t pid = ::fork();
        // The child ends with _exit, so neither the fixture's destructor nor the rest of the test
        // run happens there; the scratch folder stays for the parent.
        if (pid == 0) {
            ::close(fds[0]);
            // The child's clock stands at 0, well before the deadline of 1009000, so its not_found
            // leaves the outcome unknown and does not settle the write as not applied.
            DesktopAppLibraryMutation other(dir.path() / "journal", [] { return 0.0; });
            const auto answer = [&](const Json& input) {
                return other.execute(
                    kOwner, kConversation, input, [] { return true; }, [] { return true; },
                    [](const Json&) { return Json{{"status", "not_found"}}; });
            };
            // A missing code becomes empty text, so the separator keeps the two answers apart even
            // if one call succeeds.
            const std::string codes = json::string(answer(createInput(kOtherOperation, "Other")), "code").value_or("") +
                                      "|" + json::string(answer(statusInput(kOperation)), "code").value_or("");
            (void)!::write(fds[1], codes.data(), codes.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its own write end, so the read loop ends once the child is gone;
        // with that end open it would wait forever.
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) childCodes.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Json{{"status", "committed"}};
    };
    // The child's refused write and its status query did not disturb the record: the parent can
    // still commit it.
    EXPECT_EQ(json::string(run(journal, createInput(kOperation)), "status"), "committed");
    EXPECT_EQ(childCodes, std::string("APP_OPERATION_UNRESOLVED:") + kOperation + "|APP_MUTATION_UNKNOWN");
}

}  // namespace
}  // namespace velmora

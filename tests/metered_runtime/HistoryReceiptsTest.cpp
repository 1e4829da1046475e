// The confirmed history receipts the runtime keeps per account and
// conversation lineage.
#include "RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

class HistoryReceiptsTest : public RuntimeTest {};

Json receiptFor(const std::string& conversation, const std::string& receiptId) {
    return Json{{"accountId", FakeMeteredService::kAccount},
                {"conversationId", conversation},
                {"receiptId", receiptId},
                {"prefixMessageCount", 2}};
}

TEST_F(HistoryReceiptsTest, AFullTableLetsTheOldestGoAndAReplacementRemovesNothing) {
    // Stored in the reverse of key order, so the oldest is not the first key.
    const auto conversation = [](int i) { return "conversation-" + std::to_string(1000 - i); };
    for (int i = 0; i < 256; ++i) runtime_->rememberReceipt(receiptFor(conversation(i), "r" + std::to_string(i)));

    // Replacing an existing key keeps every other entry.
    runtime_->rememberReceipt(receiptFor(conversation(10), "replaced"));
    for (int i = 0; i < 256; ++i) {
        auto stored = runtime_->historyReceipt(FakeMeteredService::kAccount, conversation(i));
        ASSERT_TRUE(stored) << i;
        EXPECT_EQ((*stored)["receiptId"], i == 10 ? "replaced" : "r" + std::to_string(i));
    }

    // A new key in a full table: the oldest stored entry goes, only it.
    runtime_->rememberReceipt(receiptFor("conversation-new", "new"));
    EXPECT_FALSE(runtime_->historyReceipt(FakeMeteredService::kAccount, conversation(0)));
    for (int i = 1; i < 256; ++i) EXPECT_TRUE(runtime_->historyReceipt(FakeMeteredService::kAccount, conversation(i))) << i;
    EXPECT_TRUE(runtime_->historyReceipt(FakeMeteredService::kAccount, "conversation-new"));
    // The replaced entry counts from its replacement: the next new key takes
    // the second oldest, not it.
    runtime_->rememberReceipt(receiptFor("conversation-newer", "newer"));
    EXPECT_FALSE(runtime_->historyReceipt(FakeMeteredService::kAccount, conversation(1)));
    EXPECT_TRUE(runtime_->historyReceipt(FakeMeteredService::kAccount, conversation(10)));

    // Receipts without both identities are not kept; revoking forgets all.
    runtime_->rememberReceipt(Json{{"accountId", FakeMeteredService::kAccount}, {"conversationId", 7}});
    EXPECT_FALSE(runtime_->historyReceipt(FakeMeteredService::kAccount, "7"));
    runtime_->revoke();
    EXPECT_FALSE(runtime_->historyReceipt(FakeMeteredService::kAccount, "conversation-new"));
}

}  // namespace
}  // namespace velmora::testing

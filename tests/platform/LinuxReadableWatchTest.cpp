// Descriptor watches on the GLib main loop, as the application installs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/GtkTestSupport.h"
#include "platform/linux/LinuxReadableWatch.h"

namespace velmora::platform {
namespace {

// The four ways the watch ends below: the callback returns false; it cancels the watch from inside
// its own call yet returns true; the test cancels after the one call; or the callback returns
// false because read gave 0.
enum class End { ReturnsFalse, CancelsItself, CancelledBetweenCalls, EndOfStream };

TEST(LinuxReadableWatch, RunsWhileReadableUntilItsCallbackOrItsOwnerEndsIt) {
    for (const End end : {End::ReturnsFalse, End::CancelsItself, End::CancelledBetweenCalls, End::EndOfStream}) {
        SCOPED_TRACE(static_cast<int>(end));
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        std::string read;
        int calls = 0;
        ssize_t last = -2;
        std::unique_ptr<dispatch::ReadableWatch> watch;
        // The callback reaches `watch` by reference, since the pointer is set only once
        // watchOnMainLoop returns. Nothing is in the pipe until the write below.
        watch = watchOnMainLoop(ends[0], [&] {
            char byte;
            last = ::read(ends[0], &byte, 1);
            if (last == 1) read += byte;
            ++calls;
            if (end == End::CancelsItself) watch->cancel();
            if (end == End::EndOfStream) return last != 0;
            return end != End::ReturnsFalse;
        });
        ASSERT_EQ(::write(ends[1], "12", 2), 2);
        if (end == End::EndOfStream) ::close(ends[1]);
        // With the write end closed the calls read '1', '2' and then 0, so three. The other cases
        // stop after '1' and leave '2' in the pipe.
        const int expected = end == End::EndOfStream ? 3 : 1;
        ASSERT_TRUE(spinMainContextUntil([&] { return calls == expected; }));
        if (end == End::CancelledBetweenCalls) watch->cancel();
        // Nothing more comes, though the descriptor may still be readable.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(read, end == End::EndOfStream ? "12" : "1");
        if (end == End::EndOfStream) {
            EXPECT_EQ(last, 0);
        }
        watch.reset();  // after the source went by itself: no harm
        ::close(ends[0]);
        // The end-of-stream case has closed this end already, and a second close could hit a
        // reused number.
        if (end != End::EndOfStream) ::close(ends[1]);
    }
}

}  // namespace
}  // namespace velmora::platform

/*
 * Exercises the queue through which library error texts travel from the threads that report them
 * to the one that shows them. Texts go in with queue_library_error and come out oldest first,
 * singly or all at once, unless a LibraryErrorCapture on the reporting thread takes them. The
 * queue is shared by the whole process, so leftovers of one test are visible to the next. The last
 * test covers the rewording of indexes for display.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell/library_errors.h"

TEST(LibraryErrorQueue, KeepsEachThreadsOrderAndLosesNothingWhileDrained) {
    constexpr int threads = 3;
    constexpr int per_thread = 2000;
    std::atomic<int> running{threads};
    std::vector<QString> drained;
    std::thread consumer([&] {
        for (;;) {
            // The counter is read before draining. If it is already 0, all messages are in the
            // queue and this pass takes the rest. Read after draining, it could miss a message
            // queued between the last take and the check.
            const bool last_pass = running.load() == 0;
            while (auto text = take_library_error()) drained.push_back(*text);
            if (last_pass) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([t, &running] {
            for (int i = 0; i < per_thread; ++i) {
                // The text carries the thread and its running number, such as "2:17", so order can
                // be checked for each thread without assuming how threads interleave.
                const std::wstring text = std::to_wstring(t) + L":" + std::to_wstring(i);
                queue_library_error(t, 5, text.c_str());
            }
            // Comes after the thread's last message, which is what lets the consumer take 0 to
            // mean that nothing more will arrive.
            running.fetch_sub(1);
        });
    }
    for (auto& p : producers) p.join();
    // From here on one thread is left, so drained needs no lock.
    consumer.join();

    ASSERT_EQ(drained.size(), static_cast<std::size_t>(threads * per_thread));
    std::map<int, int> next;
    for (const QString& text : drained) {
        const QStringList parts = text.split(':');
        ASSERT_EQ(parts.size(), 2);
        const int t = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[t]) << "thread " << t;
        // Continues from the number received, so one lost message fails once: after "1:4", "1:6"
        // fails against 5, then 7 is expected.
        next[t] = parts[1].toInt() + 1;
    }
    EXPECT_EQ(library_error_count(), 0u);
}

TEST(LibraryErrorQueue, NullMessageQueuesAnEmptyText) {
    queue_library_error(0, 1, nullptr);
    queue_library_error(0, 1, L"second");
    const auto all = take_library_errors();
    // A null message still takes its place in the queue as an empty text.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].isEmpty());
    EXPECT_EQ(all[1], "second");
    EXPECT_FALSE(take_library_error().has_value());
}

// A capture keeps the messages of its own thread, the innermost capture
// first; another thread's messages still reach the queue.
TEST(LibraryErrorQueue, ACaptureKeepsItsThreadsMessagesOutOfTheQueue) {
    // Empties the shared queue, since the counts below include anything left in it.
    take_library_errors();
    {
        LibraryErrorCapture outer;
        queue_library_error(0, 13, L"outer");
        {
            LibraryErrorCapture inner;
            queue_library_error(0, 13, L"inner");
            std::thread other([] { queue_library_error(0, 13, L"other thread"); });
            other.join();
            EXPECT_EQ(inner.last(), "inner");
        }
        // The outer capture did not see "inner": a message goes to one capture and no further.
        EXPECT_EQ(outer.last(), "outer");
        EXPECT_EQ(library_error_count(), 1u);
    }
    // Both captures are gone, so this thread's messages reach the queue again.
    queue_library_error(0, 13, L"after");
    const std::deque<QString> queued = take_library_errors();
    EXPECT_EQ(queued, (std::deque<QString>{"other thread", "after"}));
}

TEST(LibraryErrorQueue, IndexesAreShownCountedFromOne) {
    const struct {
        const char* library;
        const char* shown;
    } cases[] = {
        {"channel index 0 shows no step response.", "channel 1 shows no step response."},
        {"from channel index 15 to channel index 383", "from channel 16 to channel 384"},
        // One message counts its configuration, gain and channel alike.
        {"Could not calibrate the scales of configuration index 0 (Default) at gain index 3 (5G): channel index 0 "
         "shows no step response.",
         "Could not calibrate the scales of configuration 1 (Default) at gain 4 (5G): channel 1 shows no step "
         "response."},
        {"a scale of 1.5e-05 at gain index 4, channel index 2, beyond the range in configuration index 1",
         "a scale of 1.5e-05 at gain 5, channel 3, beyond the range in configuration 2"},
        {"Invalid stimulus index.", "Invalid stimulus index."},
        {"subgain index 2, gain index x", "subgain index 2, gain index x"},
        {"Invalid channel index.", "Invalid channel index."},
        {"subchannel index 2", "subchannel index 2"},
        {"", ""},
    };
    // Numbers move up by one after a whole word such as "channel index": 15 becomes 16, while
    // "subchannel index 2" and the 1.5e-05 stay. Without a number after it, the phrase is left
    // alone.
    for (const auto& c : cases) EXPECT_EQ(channels_counted_from_one(c.library), QString(c.shown)) << c.library;
}

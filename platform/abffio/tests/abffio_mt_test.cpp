// Files opened on one thread and written on others, more of them than the
// library keeps descriptors for, as the export opens every part up front.
#include <thread>

#include "abf_test_support.h"

using namespace abftest;

namespace {

class AbfThreads : public TempDir {};

TEST_F(AbfThreads, WritersShareTheFileTable) {
    // Makes 80 files open at once, each getting 50 rows of two samples.
    constexpr int kThreads = 4, kFilesEach = 20, kRounds = 50;
    std::vector<int> numbers(kThreads * kFilesEach);
    std::vector<ABFFileHeader> headers(numbers.size(), record(2));
    int err = 0;
    // All files are opened before any thread starts, so a failed assertion can return here without
    // leaving a joinable thread behind.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(ABF_WriteOpen(path("t" + std::to_string(i) + ".abf").c_str(), &numbers[i], 0, &headers[i], &err), 1);

    // One slot per thread: each thread adds only to its own element, so the counters need no lock,
    // and they are read after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int k = 0; k < kFilesEach; ++k) {
                    // Thread t owns files 20t to 20t+19, for example t=2, k=5 gives file 45. No
                    // header record is therefore touched by two threads, which matters because the
                    // calls update it.
                    const std::size_t i = static_cast<std::size_t>(t * kFilesEach + k);
                    // The row names its file and round, so a sample landing in another file or out
                    // of order shows up below.
                    const std::int16_t row[2] = {static_cast<std::int16_t>(i), static_cast<std::int16_t>(round)};
                    int e = 0;
                    if (!ABF_MultiplexWrite(numbers[i], &headers[i], ABF_APPEND, row, 0, 2, &e))
                        ++failures[static_cast<std::size_t>(t)];
                    // Updates after rounds 9, 19, 29, 39 and 49 mix header rewrites with the other
                    // threads' appends.
                    if (round % 10 == 9 && !ABF_UpdateHeader(numbers[i], &headers[i], &e))
                        ++failures[static_cast<std::size_t>(t)];
                }
            for (int k = 0; k < kFilesEach; ++k) {
                int e = 0;
                if (!ABF_Close(numbers[static_cast<std::size_t>(t * kFilesEach + k)], &e))
                    ++failures[static_cast<std::size_t>(t)];
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);

    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto f = readFile(path("t" + std::to_string(i) + ".abf"));
        // Offset 10 of the file holds the sample count over both channels: 50 rows of 2 give 100.
        ASSERT_EQ(getI32(f, 10), 2 * kRounds) << i;
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(sampleAt(f, static_cast<std::size_t>(2 * round)), static_cast<int>(i));
            EXPECT_EQ(sampleAt(f, static_cast<std::size_t>(2 * round + 1)), round);
        }
    }
}

}  // namespace

// Handles taken by several threads at once are all distinct, and each of
// them is the object it was made for. Calls on a handle that another thread
// opens and closes over and over either reach the open object or are refused.
#include <atomic>
#include <set>
#include <thread>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

using Handles = ApiTest;

TEST_F(Handles, PairsMadeOnSeveralThreadsGetDistinctHandles) {
    const int a = open(0), b = open(1);
    constexpr int threads = 4, per_thread = 50;
    std::vector<std::vector<int>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                int p = -1;
                // Alternate the order of the units so that each pair is recognisable.
                if (pelmora_initialize_pair(&p, t % 2 ? b : a, t % 2 ? a : b) == PELMORA_ERR_OK) made[t].push_back(p);
            }
        });
    }
    for (std::thread& w : workers) w.join();

    std::set<int> all;
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(made[t].size(), static_cast<std::size_t>(per_thread));
        for (int p : made[t]) {
            EXPECT_TRUE(all.insert(p).second) << "handle " << p << " given twice";
            pelmora_hw_props props{};
            ASSERT_EQ(pelmora_get_hw_props(p, &props), PELMORA_ERR_OK);
            EXPECT_EQ(std::wstring(props.serial_number), t % 2 ? L"SN1" : L"SN0");
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    for (int p : all) EXPECT_EQ(pelmora_finalize(p), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(a), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(b), PELMORA_ERR_OK);
}

// Getters on several threads while another opens and closes the same handle
// (the lowest free one) a bounded number of times, a pair over it every other
// time: each call reads the object it entered, whole, or gets 3. Under the
// sanitizers a call into a deleted object is reported.
TEST_F(Handles, CallsWhileTheHandleIsOpenedAndClosedReachAnOpenObjectOrAreRefused) {
    constexpr int cycles = 300, readers = 3;
    const int other = open(1);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                pelmora_hw_props props{};
                for (int h = 0; h < 3; ++h) {
                    const int r = pelmora_get_hw_props(h, &props);
                    if (r == PELMORA_ERR_OK) {
                        if (props.nchans != 4 && props.nchans != 8) ++wrong;
                    } else if (r != PELMORA_ERR_BAD_HANDLE) {
                        ++unexpected;
                    }
                    unsigned available = 0;
                    const int a = pelmora_acquire_samples_available(h, 0, &available);
                    if (a != PELMORA_ERR_OK && a != PELMORA_ERR_BAD_HANDLE) ++unexpected;
                }
            }
        });
    }
    struct Stop {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Stop() {
            stop = true;
            for (std::thread& t : threads) t.join();
        }
    } stop_at_end{stop, threads};
    for (int i = 0; i < cycles; ++i) {
        int h = -1;
        ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
        if (i % 2) {
            int pair = -1;
            ASSERT_EQ(pelmora_initialize_pair(&pair, h, other), PELMORA_ERR_OK);
            ASSERT_EQ(pelmora_finalize(pair), PELMORA_ERR_OK);
        }
        ASSERT_EQ(pelmora_finalize(h), PELMORA_ERR_OK);
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(pelmora_finalize(other), PELMORA_ERR_OK);
}

}  // namespace
}  // namespace DariduzUVO::apitest

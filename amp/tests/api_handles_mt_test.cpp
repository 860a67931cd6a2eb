// Handles taken by several threads at once are all distinct, and each of
// them is the object it was made for.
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

}  // namespace
}  // namespace DariduzUVO::apitest

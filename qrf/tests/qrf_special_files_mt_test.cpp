// Opening what is not a regular file, and registrations that overlap a slow open.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "qrf_handle_table.h"
#include "qrf_test_support.h"

namespace {

using namespace qrf_test;

class SpecialFiles : public temp_dir_test {};

TEST_F(SpecialFiles, AFifoIsRefusedWithoutBlocking)
{
    ASSERT_EQ(::mkfifo("pipe.qrf", 0644), 0);
    struct open_case {
        const char *name;
        std::function<int(int *)> open;
    } cases[] = {
        {"reader", [](int *h) { return qrfr_open(h, "pipe.qrf"); }},
        {"writer", [](int *h) { return qrfw_initialize(h, "pipe.qrf", 1, 1, 1e-4, 16, 10); }},
        {"old writer", [](int *h) { return qrfw_initialize_old(h, 0, "pipe.qrf", 1, 1, 1e-4, 16, 10); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int handle = 5;
        auto result = std::async(std::launch::async, [&] { return c.open(&handle); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release the blocked open from the FIFO's other end, then fail.
            const int other = ::open("pipe.qrf", O_RDWR | O_NONBLOCK);
            result.wait();
            if (other >= 0)
                ::close(other);
            FAIL() << "the open blocked on the FIFO";
        }
        EXPECT_EQ(result.get(), QRF_ERR_FILE);
        EXPECT_EQ(handle, -1);
    }
    // Other non-regular files are refused as well.
    int handle = 5;
    EXPECT_EQ(qrfw_initialize(&handle, "/dev/null", 1, 1, 1e-4, 16, 10), QRF_ERR_FILE);
    EXPECT_EQ(qrfr_open(&handle, "/dev/zero"), QRF_ERR_FILE);
}

TEST(HandleTableLock, ASlowBuildHoldsNoOtherRegistrationBack)
{
    qrf_handle_table<int, 4> table;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> building;
    int error = 0;
    auto slow = std::async(std::launch::async, [&] {
        int e = 0;
        return table.add(
            [&](int &) {
                building.set_value();
                released.wait();
                return std::make_unique<int>(1);
            },
            e);
    });
    building.get_future().wait();
    // While slot 0 is being built, others register, fail and free their slots.
    EXPECT_EQ(table.add([](int &) { return std::make_unique<int>(2); }, error), 1);
    EXPECT_EQ(table.add([](int &e) { e = QRF_ERR_FILE; return std::unique_ptr<int>(); }, error), -1);
    EXPECT_EQ(error, QRF_ERR_FILE);
    EXPECT_EQ(table.find(0), nullptr); // reserved, not yet usable
    EXPECT_EQ(table.add([](int &) { return std::make_unique<int>(3); }, error), 2);
    release.set_value();
    EXPECT_EQ(slow.get(), 0);
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_EQ(*table.find(0), 1);
    EXPECT_EQ(table.add([](int &) { return std::make_unique<int>(4); }, error), 3);
    EXPECT_EQ(table.add([](int &) { return std::make_unique<int>(5); }, error), -1);
    EXPECT_EQ(error, QRF_ERR_TABLE_FULL);
}

} // namespace

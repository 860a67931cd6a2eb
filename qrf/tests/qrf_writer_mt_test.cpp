// The writer's threads: back-pressure against a stalled disk, several producers on
// one writer, and the reader's parallel frame decoding.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "qrf_api_internal.h"
#include "qrf_test_support.h"

namespace {

using namespace qrf_test;

// A file layer whose writes each need a permit; without one the writing thread waits.
class gated_file final : public qrf_memory_file {
public:
    struct gate {
        std::mutex lock;
        std::condition_variable changed;
        long permits = -1; // -1: unlimited
        int blocked = 0;
        void grant(long n)
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                permits = n < 0 ? -1 : (permits < 0 ? 0 : permits) + n;
            }
            changed.notify_all();
        }
        void close()
        {
            std::lock_guard<std::mutex> guard(lock);
            permits = 0;
        }
    };
    explicit gated_file(std::shared_ptr<gate> g) : gate_(std::move(g)) {}
    bool write(const void *data, std::size_t n) override
    {
        {
            std::unique_lock<std::mutex> guard(gate_->lock);
            if (gate_->permits == 0) {
                ++gate_->blocked;
                gate_->changed.notify_all();
                gate_->changed.wait(guard, [this] { return gate_->permits != 0; });
                --gate_->blocked;
            }
            if (gate_->permits > 0)
                --gate_->permits;
        }
        return qrf_memory_file::write(data, n);
    }

private:
    std::shared_ptr<gate> gate_;
};

template <class Pred> void wait_until(Pred pred)
{
    while (!pred())
        std::this_thread::yield();
}

TEST(WriterBackPressure, StalledDiskHoldsTheProducerAtFourFramesAndLosesNothing)
{
    auto g = std::make_shared<gated_file::gate>();
    auto file = std::make_unique<gated_file>(g);
    auto storage = file->shared_storage();
    qrf_writer writer(std::move(file), 1, 2, 1, 1e-4, 16, 4);
    ASSERT_EQ(writer.start_writing_frames(), QRF_OK);
    g->close();

    const channels_t data = {random_samples(40, 1), random_samples(40, 2)};
    std::atomic<int> calls{0};
    std::thread producer([&] {
        for (int i = 0; i < 10; ++i) {
            for (int c = 0; c < 2; ++c) {
                writer.write_samples(c, data[static_cast<std::size_t>(c)].data() + 4 * i, 4);
                calls.fetch_add(1);
            }
        }
    });

    // The writer thread waits inside its first write; the producer stops once every queue holds 4 frames.
    wait_until([&] { return writer.waiting_producers() == 1; });
    EXPECT_EQ(calls.load(), 6);
    EXPECT_EQ(writer.queued_frames(0), 4u);
    EXPECT_EQ(writer.queued_frames(1), 4u);
    {
        std::unique_lock<std::mutex> guard(g->lock);
        g->changed.wait(guard, [&] { return g->blocked == 1; });
    }

    // Writing the end-offset table and channel 0's frame frees one slot: exactly one more call gets through.
    g->grant(2);
    wait_until([&] { return calls.load() == 7 && writer.waiting_producers() == 1; });
    EXPECT_EQ(writer.queued_frames(0), 4u);
    EXPECT_EQ(writer.queued_frames(1), 4u);

    g->grant(-1);
    producer.join();
    ASSERT_EQ(writer.finalize(), QRF_OK);
    auto r = open_bytes(storage->snapshot());
    ASSERT_EQ(r->status(), QRF_OK);
    EXPECT_EQ(r->header().total_samples, 40u);
    EXPECT_EQ(read_all(*r, 0), data[0]);
    EXPECT_EQ(read_all(*r, 1), data[1]);
}

TEST(WriterBackPressure, FinalizeReleasesABlockedProducer)
{
    auto g = std::make_shared<gated_file::gate>();
    auto file = std::make_unique<gated_file>(g);
    qrf_writer writer(std::move(file), 1, 1, 1, 1e-4, 16, 4);
    writer.start_writing_frames();
    g->close();
    const std::vector<std::int16_t> s(4, 3);
    std::thread producer([&] {
        for (int i = 0; i < 6; ++i)
            writer.write_samples(0, s.data(), 4);
    });
    wait_until([&] { return writer.waiting_producers() == 1; });
    std::thread finisher([&] { writer.finalize(); });
    g->grant(-1);
    producer.join();
    finisher.join();
}

TEST(WriterThreads, ProducersOnSeparateChannelsOfOneWriter)
{
    const std::size_t n = 50000;
    const channels_t data = {random_samples(n, 5), random_samples(n, 6), random_samples(n, 7)};
    auto file = std::make_unique<qrf_memory_file>();
    auto storage = file->shared_storage();
    qrf_writer writer(std::move(file), 1, 3, 1, 1e-4, 16, 1000);
    writer.start_writing_frames();
    std::vector<std::thread> producers;
    for (int c = 0; c < 3; ++c) {
        producers.emplace_back([&, c] {
            const auto &ch = data[static_cast<std::size_t>(c)];
            std::size_t at = 0, step = 17 + 300 * static_cast<std::size_t>(c);
            while (at < n) {
                const std::size_t k = std::min(step, n - at);
                ASSERT_EQ(writer.write_samples(c, ch.data() + at, static_cast<std::uint32_t>(k)), QRF_OK);
                at += k;
                step = step * 7 % 2011 + 1;
            }
        });
    }
    for (auto &t : producers)
        t.join();
    ASSERT_EQ(writer.finalize(), QRF_OK);
    auto r = open_bytes(storage->snapshot());
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(read_all(*r, c), data[static_cast<std::size_t>(c)]);
}

TEST(ReaderThreads, LargeFramesDecodeOnWorkersIntoOneBuffer)
{
    const std::uint32_t per_frame = 1024 * 64 * std::max(2u, std::thread::hardware_concurrency());
    const channels_t data = {random_samples(per_frame + 5000, 8, -2000, 2000)};
    auto r = open_bytes(write_capture(1, data, per_frame, 65536).bytes());
    EXPECT_EQ(read_all(*r, 0), data[0]);
}

TEST(HandleTables, ASlotFreedDuringARegistrationIsTheNextOneGiven)
{
    // Slots 0..last-1 taken and the search mark at 1: a registration walks the whole
    // table to reach `last` while another thread empties `freed` behind its walk.
    // Whichever comes first, the two registrations that follow must take exactly
    // `freed` and `last`: a freed slot is never skipped.
    constexpr int slots = 131072, last = slots - 1, freed = slots / 2;
    auto add = [] { return qrf_register_reader(std::make_unique<qrf_reader>(nullptr, "none")); };
    for (int i = 0; i < last; ++i)
        ASSERT_EQ(add(), i);
    for (unsigned trial = 0; trial < 300; ++trial) {
        ASSERT_EQ(qrfr_close(0), QRF_OK);
        ASSERT_EQ(add(), 0);
        std::atomic<bool> go{false};
        std::thread closer([&] {
            while (!go.load())
                std::this_thread::yield();
            // A spread of head starts so that some closes land in the middle of the walk.
            volatile unsigned sink = 0;
            for (unsigned spin = 0; spin < (trial * 7919u) % 100000u; ++spin)
                sink = spin;
            (void)sink;
            EXPECT_EQ(qrfr_close(freed), QRF_OK);
        });
        go.store(true);
        const int first = add();
        closer.join();
        const int second = add();
        ASSERT_EQ(std::min(first, second), freed) << "trial " << trial << ": " << first << ", " << second;
        ASSERT_EQ(std::max(first, second), last) << "trial " << trial;
        ASSERT_EQ(qrfr_close(last), QRF_OK);
    }
}

} // namespace

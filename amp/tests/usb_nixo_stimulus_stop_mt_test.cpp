// A stimulus stopped while a Nixo streams: the device goes back to its holding
// level where the stop reaches it, and the channel's leak term ends at that
// very row, whether the stop keeps the channel set up (continuous) or
// finishes it. The device's clock is held (never timing) to place each stop,
// and the leak box is compared with the command the device played, sample by
// sample.
//
// The acquisition is a free run. One amplifier only: a Nixo has one channel
// and no pair. The moments: before the stream's first sample reached the
// host, inside the step, after it, inside a step started inside the stream,
// and right after such a start, with its Stimulus Notify parsed before the
// stop or still on its way when the stop is sent.
#include <algorithm>
#include <climits>
#include <sstream>
#include <string>

#include "src/acquisition/acquisition_channel.h"
#include "src/stimulus/stimulus.h"
#include "usb_nixo_fixture.h"

using namespace nixo_test;

namespace {

enum class Moment { BeforeTheFirstSample, InsideTheStep, AfterTheStep, InsideAStepStartedInside, RightAfterAStart,
                    BeforeTheStartsNotify };

struct Case {
    const char* name;
    Moment moment;
    bool continuous;  // of the stop
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"BeforeTheFirstSample", Moment::BeforeTheFirstSample, false},
    {"BeforeTheFirstSampleContinuous", Moment::BeforeTheFirstSample, true},
    {"InsideTheStep", Moment::InsideTheStep, false},
    {"InsideTheStepContinuous", Moment::InsideTheStep, true},
    {"AfterTheStep", Moment::AfterTheStep, false},
    {"AfterTheStepContinuous", Moment::AfterTheStep, true},
    {"InsideAStepStartedInside", Moment::InsideAStepStartedInside, false},
    {"InsideAStepStartedInsideContinuous", Moment::InsideAStepStartedInside, true},
    {"RightAfterAStart", Moment::RightAfterAStart, false},
    {"RightAfterAStartContinuous", Moment::RightAfterAStart, true},
    {"BeforeTheStartsNotify", Moment::BeforeTheStartsNotify, false},
    {"BeforeTheStartsNotifyContinuous", Moment::BeforeTheStartsNotify, true},
};

constexpr int kGap = INT_MIN;
constexpr double kStep = 0.05;       // volts, from a hold of 0
constexpr long kStepRows = 20000;    // 0.5 s
constexpr long kFirstRows = 4000;    // rows before a start inside the stream
constexpr int kLeakCounts = 12000;   // the leak box, well clear of the cell's response
constexpr long kDiscard = NixoDevice::kAdcLatency;  // device rows before the channel's first sample
// A read that brings nothing for this long while the device has more to give has stalled.
constexpr auto kStallLimit = std::chrono::seconds(60);

class NixoStimulusStop : public NixoFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        open(3, 4.0);
        device->setPaced(true);
        device->recordCommands(true);
        hw->setBufferSize(1u << 20);
        Vcmd step(hw.get());
        ASSERT_TRUE(step.addSegment(SEGMENT_SET, kStep, double(kStepRows) * NixoDevice::kSamplePeriod, 0, 0));
        hw->setVcmd(step, 0);
        hw->setStimulusHold(0.0, 0);
        ASSERT_EQ(hw->ChannelSetDigitalLeak(0, kLeakCounts * hw->getI2DScale(0) / kStep), PELMORA_ERR_OK);
        ASSERT_EQ(hw->ChannelSetDigitalLeakEnable(0, true), PELMORA_ERR_OK);
    }
    void TearDown() override {
        if (device) {
            device->holdReplies(false);
            device->holdAt(std::nullopt);
        }
        if (hw) hw->stopAcquire();
        NixoFixture::TearDown();
    }

    // Starts the free run; the device's clock held at `hold` rows.
    void startHeld(bool withStimulus, std::uint64_t hold) {
        device->holdAt(hold);
        hw->startAcquire(1, true, withStimulus, false, false, false);
        // Held, the device says nothing: no failure of the transport.
        hw->usb.expectStream(false);
    }
    // A read waits for all it asks for: never more than the device will make.
    void readOnce(std::size_t size) {
        std::vector<short> chunk(std::clamp<std::size_t>(size, 1, 8192));
        std::uint64_t first = 0;
        bool last = false;
        const unsigned got = hw->acquireReadI(0, chunk.data(), int(chunk.size()), &first, &last);
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        ASSERT_GE(first, x.size()) << "time stamps go back";
        x.resize(std::size_t(first), kGap);
        x.insert(x.end(), chunk.begin(), chunk.begin() + got);
    }
    // Reads until the channel has given `until` samples; fails once reads
    // bring nothing for kStallLimit.
    void readUntil(long until) {
        auto progress = std::chrono::steady_clock::now();
        while (long(x.size()) < until) {
            const std::size_t before = x.size();
            ASSERT_NO_FATAL_FAILURE(readOnce(std::size_t(until) - x.size()));
            if (x.size() != before) progress = std::chrono::steady_clock::now();
            ASSERT_LT(std::chrono::steady_clock::now() - progress, kStallLimit)
                << "the stream stalled at " << x.size() << " of " << until << " samples";
        }
    }
    // Reads every sample of the rows the held device has made.
    void readHeld(long rows) { readUntil(rows - kDiscard); }
    void release() {
        device->holdAt(std::nullopt);
        hw->usb.expectStream(true);
    }

    std::string boxes(const std::vector<bool>& in) const {
        std::ostringstream out;
        for (std::size_t i = 0; i < in.size(); ++i)
            if (in[i] && (i == 0 || !in[i - 1])) {
                std::size_t end = i;
                while (end < in.size() && in[end]) ++end;
                out << " [" << i << ", " << end << ")";
            }
        return out.str();
    }

    // The library's leak box and the device's step, sample by sample.
    void expectStopAligned(bool played, long shorterThan) {
        std::vector<int> valid;
        for (int v : x)
            if (v != kGap) valid.push_back(v);
        ASSERT_FALSE(valid.empty());
        std::nth_element(valid.begin(), valid.begin() + long(valid.size() / 2), valid.end());
        const int base = valid[valid.size() / 2];
        const std::vector<double> commands = device->commands();
        ASSERT_GE(commands.size(), x.size() + std::size_t(kDiscard));
        std::vector<bool> library(x.size()), stepped(x.size());
        long mismatches = 0, firstMismatch = -1, boxRows = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i] == kGap) continue;
            library[i] = x[i] < base - kLeakCounts / 2;
            stepped[i] = std::abs(commands[i + std::size_t(kDiscard)]) > 1e-6;
            boxRows += library[i];
            if (library[i] != stepped[i] && mismatches++ == 0) firstMismatch = long(i);
        }
        EXPECT_EQ(mismatches, 0) << "from sample " << firstMismatch << ": leak boxes" << boxes(library)
                                 << ", device steps" << boxes(stepped);
        if (played) {
            EXPECT_GT(boxRows, 0) << "the device played no step";
            EXPECT_LT(boxRows, shorterThan) << "leak boxes" << boxes(library);
        } else {
            EXPECT_EQ(boxRows, 0) << "leak boxes" << boxes(library) << ", device steps" << boxes(stepped);
        }
    }

    std::vector<int> x;
};

TEST_P(NixoStimulusStop, TheLeakBoxEndsWhereTheDeviceStops) {
    const Case c = GetParam();
    const int zero = 0;
    bool played = true;
    long shorterThan = kStepRows;  // a stop inside the step cuts it short
    switch (c.moment) {
        case Moment::BeforeTheFirstSample:
            startHeld(true, 0);
            ASSERT_TRUE(eventually([&] { return device->streaming(); }));
            played = false;
            break;
        case Moment::InsideTheStep:
            startHeld(true, kDiscard + kStepRows / 2);
            ASSERT_NO_FATAL_FAILURE(readHeld(kDiscard + kStepRows / 2));
            break;
        case Moment::AfterTheStep:
            startHeld(true, kDiscard + kStepRows + 1000);
            ASSERT_NO_FATAL_FAILURE(readHeld(kDiscard + kStepRows + 1000));
            shorterThan = kStepRows + 1;
            break;
        case Moment::InsideAStepStartedInside:
        case Moment::RightAfterAStart:
        case Moment::BeforeTheStartsNotify:
            startHeld(false, kFirstRows);
            ASSERT_NO_FATAL_FAILURE(readHeld(kFirstRows));
            if (c.moment == Moment::BeforeTheStartsNotify) {
                // The notify of the start waits in the device until the stop has reached it.
                device->holdReplies(true);
                hw->startStimulus(&zero, 1, true, false, 1, false);
                ASSERT_TRUE(device->waitFor(
                    [](const NixoDevice& d) { return d.journalSizeLocked() > 0; }, std::chrono::seconds(60)));
                ASSERT_TRUE(eventually([&] {
                    const auto writes = device->ampRegisterWrites();
                    return std::count(writes.begin(), writes.end(), AmpRegisterWrite{2, 1}) > 0;
                }));
                played = false;
                break;
            }
            hw->startStimulus(&zero, 1, true, false, 1, false);
            // The channel plays once the start's notify has been parsed.
            ASSERT_TRUE(eventually([&] { return hw->getQueue(0).isStimulusBusy(); }));
            if (c.moment == Moment::RightAfterAStart) {
                played = false;
                break;
            }
            device->holdAt(kFirstRows + kStepRows / 2);
            ASSERT_NO_FATAL_FAILURE(readHeld(kFirstRows + kStepRows / 2));
            break;
    }
    if (HasFatalFailure()) return;
    hw->stopStimulus(0, c.continuous);
    // The stop has reached the device before its clock runs on.
    ASSERT_TRUE(eventually([&] {
        const auto writes = device->ampRegisterWrites();
        return !writes.empty() && writes.back() == AmpRegisterWrite{3, 1};
    }));
    device->holdReplies(false);
    release();
    ASSERT_NO_FATAL_FAILURE(readUntil(long(x.size()) + 2 * kStepRows));
    hw->stopAcquire();
    EXPECT_FALSE(hw->getStimulus(0).get_is_owned()) << "the stopped stimulus is still claimed";
    ASSERT_NO_FATAL_FAILURE(expectStopAligned(played, shorterThan));
}

INSTANTIATE_TEST_SUITE_P(Moments, NixoStimulusStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

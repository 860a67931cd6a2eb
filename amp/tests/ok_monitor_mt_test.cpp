// The FPGA system monitor on simulated boards: results per model, the
// conversions, healthy rails within their ranges, contention.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ok_fixture.h"
#include "src/hardware_opal_kelly/hardware_opal_kelly.h"
#include "thrown_code.h"

using namespace ok_test;
using DariduzUVO::HardwareOpalKelly;
using pelmora_test::thrownCode;

namespace {

// Fixture that puts one simulated board behind a driver object and reads its monitor in two steps.
// A run measures and stores the results, then a getter fetches them one by one by index. The tests
// compare these with expected labels, values and ranges, and check the commands the board
// journalled under the serial kept here.
class MonitorTest : public BoardTest {
protected:
    // Type and flags go into the serial, so type 4 with flags 1 gives "MO4_1". The serial member
    // has to follow the latest board, because the journal and the forced raw values are looked up
    // by it.
    std::unique_ptr<HardwareOpalKelly> probe(int type, int flags) {
        serial = "MO" + std::to_string(type) + "_" + std::to_string(flags);
        useBoards(board(serial, type, flags));
        auto hw = std::make_unique<HardwareOpalKelly>(serial, 1, true);
        EXPECT_EQ(hw->init_error, 0);
        return hw;
    }
    struct Run {
        int count, perController, perSlot;
    };
    // The fields start at -1, so a reported 0 shows that the driver wrote it.
    static Run run(HardwareOpalKelly& hw) {
        Run r{-1, -1, -1};
        hw.SystemMonitorRun(&r.count, &r.perController, &r.perSlot);
        return r;
    }
    // Fetches stored results without measuring again, so a run has to come first. A negative count
    // would become a huge size in the cast.
    static std::vector<pelmora_system_monitor_result> results(HardwareOpalKelly& hw, int count) {
        std::vector<pelmora_system_monitor_result> out(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) hw.SystemMonitorGet(i, &out[size_t(i)]);
        return out;
    }
    // Both limits belong to the range: a value equal to its minimum or maximum is not counted.
    static int outOfRange(const std::vector<pelmora_system_monitor_result>& rs) {
        int n = 0;
        for (const auto& r : rs)
            if (r.value < r.value_expected_min || r.value > r.value_expected_max) ++n;
        return n;
    }
    std::string serial;
};

TEST_F(MonitorTest, SlottedModelReportsControllerAndListedBoards) {
    auto hw = probe(4, 1);
    hw->boardSlots = {2, 5};
    const Run r = run(*hw);
    // 21 is 11 controller results plus 5 for each of the two listed slots. Slot 2 fills indices 11
    // to 15 and slot 5 fills 16 to 20; board_index is the slot plus one.
    EXPECT_EQ(r.count, 21);
    EXPECT_EQ(r.perController, 11);
    EXPECT_EQ(r.perSlot, 5);
    const auto rs = results(*hw, r.count);
    EXPECT_EQ(std::wstring(rs[0].label), L"+12VA_MON");
    EXPECT_EQ(std::wstring(rs[10].label), L"AGND");
    EXPECT_EQ(rs[11].board_index, 3);
    EXPECT_EQ(rs[16].board_index, 6);
    EXPECT_EQ(rs[20].board_result_index, 4);
    EXPECT_EQ(outOfRange(rs), 0);
    hw->device->UpdateWireOuts();
    const auto selects = journal(serial, "cmd ");
    // There are more readings than the 21 results, so a position in the journal is not a result
    // index.
    ASSERT_EQ(selects.size(), 52u);  // 51 readings, then the resting selection
    EXPECT_EQ(selects[0], "cmd 00_00_00_38 monitor select=0x00");
    EXPECT_EQ(selects[39], "cmd 74_00_00_38 monitor select=0x74");
    EXPECT_EQ(selects[51], "cmd 0e_00_00_38 monitor select=0x0e");

    hw->boardSlots.clear();
    const Run empty = run(*hw);
    EXPECT_EQ(empty.count, 11);
    // The size of one slot's block is reported even with no slot listed, so it says nothing about
    // boards being present.
    EXPECT_EQ(empty.perSlot, 5);
}

TEST_F(MonitorTest, KorvalPlusReadsItsBlockAndRepeatsOneResult) {
    auto hw = probe(3, 1);
    const Run r = run(*hw);
    EXPECT_EQ(r.count, 14);
    EXPECT_EQ(r.perController, 14);
    EXPECT_EQ(r.perSlot, 0);
    const auto rs = results(*hw, r.count);
    EXPECT_EQ(std::wstring(rs[13].label), std::wstring(rs[10].label));
    EXPECT_EQ(rs[13].value, rs[10].value);
    EXPECT_EQ(outOfRange(rs), 0);
    // One raw step on the 15-volt scale is 15 / 32767, about 0.0005 V, so the tolerance leaves
    // room for rounding to a whole code.
    EXPECT_NEAR(rs[4].value, 12.0, 0.001);

    struct Case {
        int raw;
        double v5, v15, vcmd, zap;
    };
    // A reading is (raw - 0x8000) / 32767 times its scale. 0x9000 gives 4096 / 32767 x 5 =
    // 0.62501907, and 0x0000 falls slightly below -5 because the negative side has one more code.
    for (const Case& c : {Case{0x8000, 0.0, 0.0, 0.0, 0.0}, Case{0xFFFF, 5.0, 15.0, -0.25510204, -1.0},
                          Case{0x0000, -5.00015259, -15.00045777, 0.25510983, 1.00003052},
                          Case{0x9000, 0.62501907, 1.87505722, -0.03188873, -0.12500381}}) {
        SCOPED_TRACE(c.raw);
        pelmoraSim_Set(serial.c_str(), "monitor_raw", c.raw);
        // The forced raw value reaches the results only through a new run, which finishes as an
        // argument before the results are fetched.
        const auto forced = results(*hw, run(*hw).count);
        EXPECT_NEAR(forced[6].value, c.v5, 1e-6);   // a 5-volt reading
        EXPECT_NEAR(forced[4].value, c.v15, 1e-6);  // a 15-volt reading
        EXPECT_NEAR(forced[0].value, c.vcmd, 1e-6);  // "VCMD": R5 x (-20) / 392
        EXPECT_NEAR(forced[1].value, c.zap, 1e-6);   // "ZAP": R5 / (-5)
    }
    pelmoraSim_Set(serial.c_str(), "monitor_raw", 0x8000);
    EXPECT_EQ(outOfRange(results(*hw, run(*hw).count)), 10);  // every rail but the four 0 V points
}

TEST_F(MonitorTest, ObrivanChannelsAndDynamicSelection) {
    auto hw = probe(8, 1);
    const Run r = run(*hw);
    EXPECT_EQ(r.count, 16);
    const auto rs = results(*hw, r.count);
    EXPECT_EQ(std::wstring(rs[14].units), L"??");
    EXPECT_EQ(std::wstring(rs[3].units), L"V");
    EXPECT_EQ(outOfRange(rs), 0);
    // The expected words are the same for both indices: 16 register writes, the first with 0x80
    // and the last with 0x8f.
    for (int index : {5, 0}) {
        hw->device->UpdateWireOuts();
        // Clearing the journal leaves only this selection's words to be counted, without those of
        // the run or of the previous index.
        pelmoraSim_ClearJournal(serial.c_str());
        hw->SystemMonitorDynamicSet(index);
        hw->device->UpdateWireOuts();
        const auto words = journal(serial, "cmd ");
        ASSERT_EQ(words.size(), 16u);
        EXPECT_EQ(words[0], "cmd 80_00_01_20 reg ch=0 addr=1 value=0x80");
        EXPECT_EQ(words[15], "cmd 8f_00_01_20 reg ch=0 addr=1 value=0x8f");
    }
    pelmora_system_monitor_result info{};
    EXPECT_EQ(thrownCode([&] { hw->SystemMonitorDynamicEnumerateGet(0, &info); }), PELMORA_ERR_NOT_IMPLEMENTED);
}

TEST_F(MonitorTest, ModelWithoutMonitorAndBadArguments) {
    auto hw = probe(2, 1);  // Korval
    const Run r = run(*hw);
    // Had the driver left the fields alone, the sum would be -3.
    EXPECT_EQ(r.count + r.perController + r.perSlot, 0);
    pelmora_system_monitor_result out{};
    EXPECT_EQ(thrownCode([&] { hw->SystemMonitorGet(0, &out); }), PELMORA_ERR_INVALID_CHOICE);
    int a = 0, b = 0;
    EXPECT_EQ(thrownCode([&] { hw->SystemMonitorRun(&a, &b, nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(thrownCode([&] { hw->SystemMonitorDynamicSet(0); }), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(journal(serial).empty());
}

TEST_F(MonitorTest, BusyBoardKeepsTheOldResults) {
    auto hw = probe(3, 1);
    ASSERT_EQ(run(*hw).count, 14);
    // The lock is taken in a second thread, since a thread must not try a std::mutex it already
    // owns. The first promise makes the test wait until the lock is really held, the second keeps
    // it held during the checks.
    std::promise<void> held, release;
    std::thread acquisition([&] {
        std::lock_guard<std::mutex> lock(hw->device->acquisitionMutex());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    int count = -1, perController = -1, perSlot = -1;
    // These checks are EXPECTs: an ASSERT would return before the join, and destroying a joinable
    // thread ends the program.
    EXPECT_EQ(thrownCode([&] { hw->SystemMonitorRun(&count, &perController, &perSlot); }),
              PELMORA_ERR_DEVICE_CONTENTION);
    // The counts are zeroed even though the call throws, yet the earlier results can still be
    // fetched by index below.
    EXPECT_EQ(count + perController + perSlot, 0);
    EXPECT_EQ(thrownCode([&] { hw->externalMonitorsInit(); }), PELMORA_ERR_DEVICE_CONTENTION);
    release.set_value();
    acquisition.join();
    pelmora_system_monitor_result kept{};
    hw->SystemMonitorGet(13, &kept);
    EXPECT_EQ(std::wstring(kept.label), L"+2.5 VA");
}

}  // namespace

namespace {

class VoltageDiagnosticsTest : public MonitorTest {};

TEST_F(VoltageDiagnosticsTest, KorvalPlusLinesPassOrFail) {
    auto hw = probe(3, 1);
    int passes = -1, failures = -1;
    hw->DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 9);
    EXPECT_EQ(failures, 0);
    const wchar_t* first = nullptr;
    hw->DiagnosticsGetPass(0, &first);
    // rfind from position 0 tests for a prefix, so the digits after "12" stay open.
    EXPECT_EQ(std::wstring(first).rfind(L"+12VA MON is 12", 0), 0u);
    pelmoraSim_Set(serial.c_str(), "monitor_raw", 0x8000);
    hw->DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes, 0);
    // An ASSERT, because the line fetched next exists only if there are failures.
    ASSERT_EQ(failures, 9);
    hw->DiagnosticsGetFailure(0, &first);
    EXPECT_EQ(std::wstring(first), L"+12VA MON is 0V [0x8000]");
}

TEST_F(VoltageDiagnosticsTest, SlottedLinesCarryTheWarningMark) {
    auto hw = probe(5, 129);  // Gorlande, one board in slot 0
    int passes = -1, failures = -1;
    hw->DiagnosticsRun(&passes, &failures);
    // 16 is 11 controller lines plus 5 for the one board, whose lines therefore start at index 11.
    EXPECT_EQ(passes, 16);
    EXPECT_EQ(failures, 0);
    const wchar_t* line = nullptr;
    hw->DiagnosticsGetPass(0, &line);
    EXPECT_EQ(std::wstring(line), L"Slot 0 (MAIN) +12VA_MON    is    12.000V      0xe666");
    hw->DiagnosticsGetPass(11, &line);
    EXPECT_EQ(std::wstring(line).rfind(L"Slot 1 +5VA", 0), 0u);
    pelmoraSim_Set(serial.c_str(), "monitor_raw", 0x1000);
    hw->DiagnosticsRun(&passes, &failures);
    // Here a reading out of range still counts as a pass and only gains the mark. 0x1000 is 28672
    // codes below zero, which on the 5-volt scale gives -4.375 V.
    EXPECT_EQ(passes, 16);
    hw->DiagnosticsGetPass(15, &line);
    EXPECT_EQ(std::wstring(line), L"Slot 1 AGND                is    -4.375V      0x1000 *Warn* ");
}

TEST_F(VoltageDiagnosticsTest, OtherModelsGiveNoLinesButRestTheMonitor) {
    auto hw = probe(8, 1);  // Obrivan
    int passes = -1, failures = -1;
    hw->DiagnosticsRun(&passes, &failures);
    EXPECT_EQ(passes + failures, 0);
    hw->device->UpdateWireOuts();
    // The whole list is compared, so one further command would fail the test.
    EXPECT_EQ(journal(serial, "cmd "), (std::vector<std::string>{"cmd 02_00_01_20 reg ch=0 addr=1 value=0x02"}));
}

}  // namespace

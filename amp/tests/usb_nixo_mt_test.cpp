// HardwareNixo on a simulated device: construction, register transport,
// utility DACs and telegraph, the fixed answers of the model.
#include "usb_nixo_fixture.h"

using namespace nixo_test;
using pelmora_test::thrownCode;

// The order matters here as well as the content: the ten writes must stand next to each other in
// the device's record, starting with the write of 0 to register 9.
TEST_F(NixoFixture, ConstructionWritesMonitorAndDacResetsFirst) {
    open();
    const auto writes = writesFrom(0);
    const std::vector<AmpRegisterWrite> expected = {{9, 0},       {16, 0x0060}, {16, 0x0011}, {16, 0x0411},
                                                    {16, 0x0811}, {16, 0x0C11}, {16, 0x8000}, {16, 0x8400},
                                                    {16, 0x8800}, {16, 0x8C00}};
    // The calibration switches may write before them; nothing comes between them.
    const auto first = std::find(writes.begin(), writes.end(), AmpRegisterWrite{9, 0});
    // If {9, 0} was never written, first equals end() and the distance is 0, so the test stops
    // here before the next line reads past the end.
    ASSERT_GE(writes.end() - first, long(expected.size()));
    EXPECT_EQ(std::vector<AmpRegisterWrite>(first, first + long(expected.size())), expected);
    EXPECT_EQ(hw->model, PELMORA_HW_MODEL_NIXO);
    EXPECT_EQ(hw->variant_flags, 3);
    EXPECT_EQ(hw->init_error, 0);
    EXPECT_EQ(hw->getUserConfigCurrent(), 0);
}

namespace {

// Copies the journal from index `from` on, or returns nothing if the journal is shorter. Unlike
// writesFrom it does not wait, so callers first poll until the packets they expect have arrived.
std::vector<HostPacket> packetsFrom(NixoDevice& d, std::size_t from) {
    const auto all = d.journal();
    return std::vector<HostPacket>(all.begin() + long(std::min(from, all.size())), all.end());
}

}  // namespace

// Address and value travel low byte first: register 16 with 0x8C00 becomes 10 00 00 8C. sendReg
// keeps only the low byte of its value, so 0x1FF arrives as FF 00. The last byte of the 0x84
// packet is the bank select that the register map gives for that address. sendNops(0) must add no
// packet, which the comparison of the whole list checks.
TEST_F(NixoFixture, RegisterWritesArePacketsByteForByte) {
    open();
    // Called only for its wait: the packets of the construction must be in the journal before its
    // size is taken as the start.
    writesFrom(0);
    const std::size_t start = device->journal().size();
    hw->sendAmpReg(16, 0x8C00, L"User");
    hw->sendReg(0x8000, 0x23, 0x1FF, L"User");
    hw->sendI2Cio(0, 0x41, 0x05, L"User");
    hw->sendI2C(0, 0x17, 0x80, L"User");
    hw->sendNops(0);
    writesFrom(0);
    const std::vector<HostPacket> expected = {
        {0x82, {0x10, 0x00, 0x00, 0x8C}},
        {0x83, {0x23, 0x00, 0xFF, 0x00}},
        {0x85, {0x41, 0x00, 0x05, 0x00}},
        {0x84, {0x17, 0x00, 0x80, std::uint8_t(hw->registers.getBankSelect(0x17, 0))}},
    };
    ASSERT_TRUE(eventually([&] { return packetsFrom(*device, start).size() >= expected.size(); }));
    EXPECT_EQ(packetsFrom(*device, start), expected);
}

TEST_F(NixoFixture, FillerRunIsOneBlockOfNops) {
    open();
    writesFrom(0);
    const std::size_t start = device->journal().size();
    hw->sendNops(1000);
    hw->sendAmpReg(4, 1, L"Start/Stop Sync");
    // Waits for exactly 1001 packets, the fillers and the one register write. The write must come
    // last, which shows that it did not overtake the fillers queued before it.
    ASSERT_TRUE(eventually([&] { return packetsFrom(*device, start).size() == 1001; }));
    const auto packets = packetsFrom(*device, start);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(packets[i], (HostPacket{0x00, {}}));
    EXPECT_EQ(packets[1000].type, 0x82);
}

TEST_F(NixoFixture, UtilityDacWordsAndLimits) {
    open();
    struct Case {
        double volts;
        int index;
        int word;  // or the error code when negative
    };
    // A word is 0x8000, the DAC index shifted left by 10, and the voltage * 1023 / 5 cut to a
    // whole number: 1.0 V gives 204.6, hence 0xCC, and 2.5 V on DAC 1 gives 511 + 0x400. Voltages
    // slightly outside 0 to 5 V are clamped; the rows put the edge between 2 and 3 mV, and half a
    // step is about 2.44 mV.
    const Case cases[] = {
        {5.0, 0, 0x83FF},  {0.0, 3, 0x8C00}, {-0.002, 0, 0x8000}, {1.0, 0, 0x80CC}, {2.5, 1, 0x85FF},
        {5.002, 0, 0x83FF}, {5.003, 0, -PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {-0.003, 0, -PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE}, {1.0, 4, -PELMORA_ERR_INVALID_CHANNEL},
        {1.0, -1, -PELMORA_ERR_INVALID_CHANNEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        const std::size_t before = mark();
        const int code = thrownCode([&] { hw->setUtilityDAC(c.volts, c.index); });
        const auto writes = writesFrom(before);
        if (c.word >= 0) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(writes, (std::vector<AmpRegisterWrite>{{16, c.word}}));
        } else {
            EXPECT_EQ(code, -c.word);
            // A refused call must throw before anything is queued, so the DAC keeps its setting.
            EXPECT_TRUE(writes.empty());
        }
    }
}

TEST_F(NixoFixture, TelegraphFollowsGainAndBesselOnCapableVersions) {
    open(5);
    ASSERT_EQ(hw->ChannelSetGain1(0, 1), 0);
    ASSERT_EQ(hw->ChannelSetGain2(0, 0), 0);
    ASSERT_EQ(hw->ChannelSetBessel(0, 255), 0);
    // Marked after the gains and the filter are set, so that only the writes of the enabling
    // itself are compared.
    std::size_t before = mark();
    hw->setTelegraphEnable(true);
    // These are DAC 3 at code 102 (about 0.5 V), DAC 2 at 511 (about 2.5 V) and DAC 1 at 1023 (5
    // V), in that order.
    EXPECT_EQ(writesFrom(before), (std::vector<AmpRegisterWrite>{{16, 0x8C66}, {16, 0x89FF}, {16, 0x87FF}}));
    // While the telegraph is on it owns DACs 1 to 3, so a manual setting of DAC 1 is refused with
    // the same code as an index that does not exist. DAC 0 stays free.
    EXPECT_EQ(thrownCode([&] { hw->setUtilityDAC(1.0, 1); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw->setUtilityDAC(1.0, 0); }), 0);
    before = mark();
    ASSERT_EQ(hw->ChannelSetGain1(0, 0), 0);  // the change signal recomputes the DACs
    const auto writes = writesFrom(before);
    // DAC 3 carries the first gain stage: choice 1 gave code 102 above, choice 0 gives code 0. The
    // write is searched for, as the gain change may send others too.
    EXPECT_NE(std::find(writes.begin(), writes.end(), AmpRegisterWrite{16, 0x8C00}), writes.end());
    before = mark();
    hw->setTelegraphEnable(false);
    // Turning the telegraph off sends nothing; it only gives the DACs back to setUtilityDAC.
    EXPECT_TRUE(writesFrom(before).empty());
    EXPECT_EQ(thrownCode([&] { hw->setUtilityDAC(1.0, 2); }), 0);
}

// On version 3 the request is ignored without an error: no DAC is written, and DAC 2 can still be
// set by hand.
TEST_F(NixoFixture, TelegraphStaysOffWithoutTheCapability) {
    open(3);
    const std::size_t before = mark();
    hw->setTelegraphEnable(true);
    EXPECT_TRUE(writesFrom(before).empty());
    EXPECT_EQ(thrownCode([&] { hw->setUtilityDAC(1.0, 2); }), 0);
}

TEST_F(NixoFixture, FixedAnswersOfTheModel) {
    open();
    // Starting from -1 shows that the call really fills in the counts: left untouched, they would
    // add up to -3.
    int count = -1, per_controller = -1, per_slot = -1;
    hw->SystemMonitorRun(&count, &per_controller, &per_slot);
    EXPECT_EQ(count + per_controller + per_slot, 0);
    for (int index : {0, 99, -1}) {
        pelmora_system_monitor_result r{};
        // A value other than 0 is put in first, so the check below proves that it was overwritten,
        // also for indices out of range.
        r.value = 5.0;
        hw->SystemMonitorGet(index, &r);
        EXPECT_EQ(std::wstring(r.label), L"N/A");
        EXPECT_EQ(std::wstring(r.units), L"");
        EXPECT_EQ(r.value, 0.0);
    }
    EXPECT_EQ(hw->getHWVersion(), 0xFFFF);
    EXPECT_EQ(std::wstring(hw->getSlewLabel(0)), L" 0.01uF");
    EXPECT_EQ(std::wstring(hw->getSlewLabel(3)), L"10.33uF");
    EXPECT_EQ(std::wstring(hw->getSlewLabel(4)), L"N/A");
    EXPECT_EQ(std::wstring(hw->getSlewLabel(-1)), L"N/A");
    EXPECT_EQ(thrownCode([&] { hw->getSourceLabel(3); }), PELMORA_ERR_INVALID_CHOICE);
    const char* name = "nixo_state_never_written.bin";
    hw->saveHardwareToFile(name);
    // Saving must create no file. A leftover file of this name in the working directory would also
    // fail the check.
    EXPECT_FALSE(std::ifstream(name).good());
    std::istringstream file("anything");
    EXPECT_EQ(thrownCode([&] { HardwareNixo restored(file, 2); }), PELMORA_ERR_BAD_FILE_FORMAT);
}

// Gain choice 4 doubles the times in registers 13, 18 and 19 (1800 to 3600, 180 to 360) and sets
// register 17; going back to choice 3 restores them. Register 17 is set after the longer times are
// written, but cleared before the shorter ones.
TEST_F(NixoFixture, GainFourOnVersionFiveLengthensTheDischarge) {
    open(5);
    ASSERT_EQ(hw->setUserConfig(1), 0);  // code 0
    std::size_t before = mark();
    hw->setGainIndex(0, 4, true);
    auto writes = writesFrom(before);
    const std::vector<AmpRegisterWrite> longer = {{14, 0}, {13, 3600}, {18, 3600}, {19, 360}, {17, 1}};
    ASSERT_GE(writes.size(), longer.size());
    // Only the last five writes are compared, since those of the gain itself may come first. The
    // size check above keeps end() - 5 inside the vector.
    EXPECT_EQ(std::vector<AmpRegisterWrite>(writes.end() - 5, writes.end()), longer);
    before = mark();
    hw->setGainIndex(0, 3, true);
    writes = writesFrom(before);
    const std::vector<AmpRegisterWrite> normal = {{17, 0}, {14, 0}, {13, 1800}, {18, 1800}, {19, 180}};
    ASSERT_GE(writes.size(), normal.size());
    EXPECT_EQ(std::vector<AmpRegisterWrite>(writes.end() - 5, writes.end()), normal);
}

TEST_F(NixoFixture, BoostOnVersionEightAndUserConfigSwitches) {
    open(8);
    bool supported = false;
    hw->ChannelGetBoostEnableSupported(&supported);
    EXPECT_TRUE(supported);
    std::size_t before = mark();
    EXPECT_EQ(hw->ChannelSetBoostEnable(0, true), 0);
    EXPECT_EQ(writesFrom(before), (std::vector<AmpRegisterWrite>{{11, 1}}));
    bool enabled = false;
    hw->ChannelGetBoostEnable(0, &enabled);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(thrownCode([&] { hw->ChannelSetBoostEnable(1, true); }), PELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(thrownCode([&] { hw->ChannelGetBoostEnableSupported(nullptr); }), PELMORA_ERR_RETURN_POINTER_NULL);

    before = mark();
    ASSERT_EQ(hw->setUserConfig(4), 0);  // code 4: IClamp
    auto writes = writesFrom(before);
    std::vector<int> reg11;
    for (const auto& w : writes)
        if (w.address == 11) reg11.push_back(w.value);
    // The switch turns boost off and then on again, because it was enabled before; the order of
    // the two writes is the point of the check.
    EXPECT_EQ(reg11, (std::vector<int>{0, 1}));
    EXPECT_EQ(hw->config_code, 4);
    before = mark();
    // In this configuration the call reports success but neither writes the register nor changes
    // the stored setting, so the getter below still returns true.
    EXPECT_EQ(hw->ChannelSetBoostEnable(0, false), 0);  // not a boost configuration
    EXPECT_TRUE(writesFrom(before).empty());
    hw->ChannelGetBoostEnable(0, &enabled);
    EXPECT_TRUE(enabled);
    // Version 8 has seven configurations, 0 to 6. A refused index leaves the current one in place.
    EXPECT_EQ(hw->setUserConfig(7), PELMORA_ERR_INVALID_CHOICE);
    EXPECT_EQ(hw->getUserConfigCurrent(), 4);
}

TEST_F(NixoFixture, TelegraphOfFirstStageChoicesPastItsTable) {
    open(10);  // nine first-stage choices, five telegraph voltages
    hw->setTelegraphEnable(true);
    for (int gain1 : {4, 7, 8}) {
        SCOPED_TRACE(gain1);
        ASSERT_EQ(hw->ChannelSetGain1(0, gain1), 0);
        const std::size_t before = mark();
        // Called directly after the mark, so that the three DAC writes are counted apart from
        // those the gain change has already caused.
        hw->applyTelegraph(0);
        const auto writes = writesFrom(before);
        ASSERT_EQ(writes.size(), 3u);
        // Choice 4 is the last with a voltage of its own; 7 and 8 must use the same one instead of
        // reading past the table. 2.0 * 1023 / 5 is 409.2, cut to 409.
        EXPECT_EQ(writes[0], (AmpRegisterWrite{16, 0x8C00 | 409}));  // 2.0 V, the table's last
    }
}

// The register block of the state file: a saved block loads back into identical
// caches; a bad block fails before any cache changes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_hardware.h"
#include "registers.h"

namespace DariduzUVO {
namespace {

using testing::FakeHardware;
constexpr int ALL = 0x8000;
// The number of cache records in a saved block. Adding or removing a saved role changes this count
// and with it the size of the block.
constexpr int ROLES = 70;

// A record is a two-byte entry count followed by four bytes for each entry: the channels and the
// 128 spare ones. For 16 channels that is 2 + 4 * 144 = 578 bytes.
std::size_t recordSize(int nchans) { return 2 + 4 * (static_cast<std::size_t>(nchans) + 128); }

// Copies the cached codes in the order of the state roles, so a snapshot taken before a load is
// not altered by it.
std::vector<std::vector<int>> snapshot(Registers& regs) {
    std::vector<std::vector<int>> caches;
    for (IRegister* role : regs.stateRoles()) caches.push_back(role->getCache()->values);
    return caches;
}

// Every amplifier starts from the default codes, with the writes of that reset forgotten. Two of
// them with equal channel counts therefore differ only by what a test sets.
std::unique_ptr<FakeHardware> korval(int nchans) {
    auto hw = std::make_unique<FakeHardware>(
        testing::FakeHardwareOptions{.model = PELMORA_HW_MODEL_KORVAL, .nchans = nchans, .build_registers = true});
    hw->registers.resetAll();
    hw->clear();
    return hw;
}

std::string savedBlock(FakeHardware& hw) {
    std::ostringstream out;
    hw.registers.saveStateToFile(out);
    return out.str();
}

TEST(RegisterState, SavedBlockLoadsBackIntoIdenticalCaches) {
    auto source = korval(16);
    Registers& r = source->registers;
    r.cfast->setValue(3, 120.0);
    r.jp->setValue(ALL, -20.0);
    r.jp->setValue(15, 40.0);
    r.gain_choice->setValue(2, 3);
    r.source_choice->setValue(ALL, 1);
    r.cslow_a_en->setValue(5, 1);
    r.rseries_en->setValue(0, 1);
    r.leak->setPct(7, 33.0);
    r.unassigned_double->setValue(1, 1.0);  // a placeholder role
    const std::string block = savedBlock(*source);
    ASSERT_EQ(block.size(), 2 + ROLES * recordSize(16));
    // Two bytes of version plus 70 records of 578 bytes.
    ASSERT_EQ(block.size(), 40462u);
    // The count is stored low byte first: 0x90 is 16 + 128. The explicit length is needed because
    // the text contains zero bytes.
    EXPECT_EQ(block.substr(0, 4), std::string("\0\0\x90\0", 4));  // version 0, count 144

    auto target = korval(16);
    // Makes sure the two differ beforehand; otherwise the comparison after the load would prove
    // nothing.
    EXPECT_NE(snapshot(target->registers), snapshot(r));
    std::istringstream in(block);
    target->registers.loadStateFromFile(in);
    EXPECT_EQ(snapshot(target->registers), snapshot(r));
    // The load consumes exactly the block, leaving the stream at the byte after it.
    EXPECT_EQ(in.tellg(), static_cast<std::streampos>(block.size()));
    EXPECT_TRUE(target->writes.empty());          // nothing sent to the device
    EXPECT_TRUE(target->offset_updates.empty());  // and no listener ran
    EXPECT_EQ(target->registers.gain_choice->getValue(2), 3);
    EXPECT_DOUBLE_EQ(target->registers.jp->getValue(15), r.jp->getValue(15));
}

TEST(RegisterState, BadBlocksFailBeforeAnyCacheChanges) {
    auto source = korval(16);
    source->registers.cfast->setValue(ALL, 150.0);
    const std::string good = savedBlock(*source);
    const std::size_t rec = recordSize(16);

    // Overwrites bytes without changing the length, so the later records stay at their offsets and
    // only the patched field is wrong.
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string b = good;
        b.replace(offset, bytes.size(), bytes);
        return b;
    };
    struct Case {
        const char* what;
        std::string block;
    };
    // 0x88 is 8 + 128 and 0x8F is 143, one entry too few. The later-role and last-role rows follow
    // many good records, so a load that stored while reading would already have changed caches.
    const std::vector<Case> cases = {
        {"version 1", patched(0, std::string("\1\0", 2))},
        {"empty", ""},
        {"one byte", std::string("\0", 1)},
        {"count of an 8-channel amplifier", patched(2, std::string("\x88\0", 2))},
        {"count of a later role", patched(2 + 30 * rec, std::string("\x8F\0", 2))},
        {"cut inside the first role", good.substr(0, 2 + rec / 2)},
        {"cut inside the last role", good.substr(0, good.size() - 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto target = korval(16);
        // Moves one code off its default, so that a failed load which reset the caches would show
        // up too.
        target->registers.jp->setValue(4, 12.0);
        const auto before = snapshot(target->registers);
        std::istringstream in(c.block);
        ::testing::internal::CaptureStderr();
        int code = PELMORA_ERR_OK;
        try {
            target->registers.loadStateFromFile(in);
        } catch (PELMORA_ERRNUM e) {
            code = e;
        }
        const std::string site = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, PELMORA_ERR_BAD_FILE_FORMAT);
        // The error report on stderr has to name the function that refused the block.
        EXPECT_NE(site.find("loadStateFromFile"), std::string::npos) << site;
        EXPECT_EQ(snapshot(target->registers), before);
    }

    // A block saved by an amplifier with other channels fails on the first count.
    auto eight = korval(8);
    std::istringstream in(savedBlock(*eight));
    auto target = korval(16);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(target->registers.loadStateFromFile(in), PELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
}

// A choice stores an index outside its list (writing nothing for it); a block
// saved with such indexes loads back as saved.
TEST(RegisterState, ChoiceIndexesOutsideTheirListsLoadBackAsSaved) {
    auto source = korval(16);
    Registers& r = source->registers;
    ::testing::internal::CaptureStderr();
    r.gain_choice->setValue(2, 9);
    r.gain_choice->setValue(3, -1);
    r.source_choice->setValue(ALL, 7);
    ::testing::internal::GetCapturedStderr();
    // The index is kept as given, not clamped to the list; without that the block would hold
    // nothing unusual to load.
    ASSERT_EQ(r.gain_choice->getValue(2), 9);
    const std::string block = savedBlock(*source);

    auto target = korval(16);
    std::istringstream in(block);
    target->registers.loadStateFromFile(in);
    EXPECT_EQ(snapshot(target->registers), snapshot(r));
    // Entries are signed, so -1 survives the four bytes and does not return as a large number.
    EXPECT_EQ(target->registers.gain_choice->getValue(3), -1);
}

TEST(RegisterState, OneCacheRecordRoundTripsAndRefusesAWrongCount) {
    FakeHardware hw({.nchans = 2});
    ChannelRegisterCache<int> cache(&hw, 2);
    ASSERT_EQ(cache.size(), 130u);
    // The two values show the layout: -5 is FB FF FF FF in two's complement, and 0x12345678 is
    // written from its low byte 78 upwards.
    cache[0] = -5;
    cache[1] = 0x12345678;
    cache[129] = 255;
    std::ostringstream out;
    cache.saveStateToFile(out);
    const std::string record = out.str();
    ASSERT_EQ(record.size(), 2 + 4 * 130u);
    EXPECT_EQ(record.substr(0, 10), std::string("\x82\0\xFB\xFF\xFF\xFF\x78\x56\x34\x12", 10));

    ChannelRegisterCache<int> copy(&hw, 2);
    std::istringstream in(record);
    copy.loadStateFromFile(in);
    EXPECT_EQ(copy.values, cache.values);

    // Three channels make 131 entries, so the record's count of 130 does not fit and entry 0 must
    // keep its 9.
    ChannelRegisterCache<int> other(&hw, 3);
    other[0] = 9;
    std::istringstream again(record);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(other.loadStateFromFile(again), PELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(other[0], 9);
}

}  // namespace
}  // namespace DariduzUVO

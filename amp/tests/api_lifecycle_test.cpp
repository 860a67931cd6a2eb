// Enumeration, opening, pairing, restoring and closing through the exported
// functions, over families of recording fake amplifiers; tracing control.
#include <sys/stat.h>

#include <cstring>

#include "api_fixture.h"
#include "hardware_pair.h"

namespace DariduzUVO::apitest {
namespace {

using Lifecycle = ApiTest;

TEST_F(Lifecycle, WithoutDevicesEnumerationFindsNoneAndOpeningGives257) {
    // The list holds one channel count per device; device i gets the serial number "SNi".
    setDevices({});
    int count = -1;
    EXPECT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    int h = -7;
    // With no device at all the code is 257, not the invalid index code that a bad index gets on a
    // filled list.
    EXPECT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_DEVICE_OPEN_FAILED);
    // -7 is a value the library would not hand out, so any write on the failure path shows.
    EXPECT_EQ(h, -7);
    EXPECT_EQ(family.enumerations, 2);  // the empty list is enumerated again
    EXPECT_TRUE(reports.empty());
}

TEST_F(Lifecycle, EnumerationRebuildsTheListAndHandsOutCopies) {
    setDevices({4, 8});
    pelmora_hw_props record;
    // Fills the whole record with a known pattern, so that memcmp below can detect a change to any
    // part of it.
    std::memset(&record, 0x5A, sizeof record);
    const pelmora_hw_props untouched = record;
    // Unlike pelmora_initialize, this call does not enumerate by itself.
    EXPECT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_INVALID_DEVICE_INDEX);  // nothing enumerated yet

    int count = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
        EXPECT_EQ(count, 2);  // no duplicates of the earlier round
    }
    ASSERT_EQ(pelmora_enumerate_get(1, &record), PELMORA_ERR_OK);
    EXPECT_EQ(std::wstring(record.serial_number), L"SN1");
    EXPECT_EQ(record.nchans, 8);

    // Below the range, the first index past two devices, and one far beyond, where an unchecked
    // access would leave the list.
    for (int bad : {-1, 2, 1 << 30}) {
        pelmora_hw_props out = untouched;
        EXPECT_EQ(pelmora_enumerate_get(bad, &out), PELMORA_ERR_INVALID_DEVICE_INDEX) << bad;
        EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << bad;
    }
    setDevices({});
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    EXPECT_EQ(count, 0);
    // Index 0 was valid before; the new empty list must replace the old one and not keep its
    // entries.
    EXPECT_EQ(pelmora_enumerate_get(0, &record), PELMORA_ERR_INVALID_DEVICE_INDEX);
}

TEST_F(Lifecycle, OpeningRefusalsLeaveTheHandleVariableAndTheTable) {
    setDevices({4, 4, 4});
    // Device 2 is listed like the others but fails when it is opened, which separates a bad index
    // from a bad device.
    family.devices[2].init_error = PELMORA_ERR_DEVICE_INIT_FAILED;
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);

    int h = -7;
    // Three devices have indexes 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(pelmora_initialize(&h, 3), PELMORA_ERR_INVALID_DEVICE_INDEX);
    EXPECT_EQ(pelmora_initialize(&h, -1), PELMORA_ERR_INVALID_DEVICE_INDEX);
    EXPECT_EQ(pelmora_initialize(nullptr, 0), PELMORA_ERR_RETURN_POINTER_NULL);
    // The index and pointer checks come before any family is asked to open something.
    EXPECT_TRUE(family.opened.empty());
    EXPECT_EQ(pelmora_initialize(&h, 2), PELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_EQ(h, -7);
    // The failed opening left its entry empty.
    ASSERT_EQ(pelmora_initialize(&h, 1), PELMORA_ERR_OK);
    // Handle 0 for device 1: the failed attempt on device 2 kept no entry, and handles do not
    // follow device indexes.
    EXPECT_EQ(h, 0);
    EXPECT_EQ(family.opened.back(), L"SN1");
}

TEST_F(Lifecycle, OpeningTriesTheFamiliesInOrder) {
    FakeFamily usb({{L"USB7", FakeHardwareOptions{.nchans = 2}, 0}});
    family.devices[1].init_error = PELMORA_ERR_DEVICE_INIT_FAILED;
    // Both families are registered in this order for the rest of the scope. Indexes run through
    // them: 0 and 1 belong to family, 2 to usb.
    testing::ScopedFamilies both({&family, &usb});
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(count, 3);

    // The first family does not know the USB device (257) and hands it on.
    int h = -1;
    ASSERT_EQ(pelmora_initialize(&h, 2), PELMORA_ERR_OK);
    // The opened list records attempts, including refused ones, so the first family shows USB7
    // although it does not own it.
    EXPECT_EQ(family.opened, std::vector<std::wstring>{L"USB7"});
    EXPECT_EQ(usb.opened, std::vector<std::wstring>{L"USB7"});
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_OK);
    EXPECT_EQ(props.nchans, 2);

    // Any other failure ends the opening without a fallback.
    int h2 = -1;
    // Device 1 belongs to the first family and fails with an initialisation error. Only "not mine"
    // (257) passes the opening on, so usb keeps its single attempt.
    EXPECT_EQ(pelmora_initialize(&h2, 1), PELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_EQ(usb.opened.size(), 1u);
    EXPECT_EQ(h2, -1);
}

TEST_F(Lifecycle, TheLowestFreeHandleIsReusedAndClosingTwiceGives3) {
    // Device 0 is opened twice and gets two separate handles, 0 and 2.
    const int a = open(0), b = open(1), c = open(0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(pelmora_finalize(b), PELMORA_ERR_OK);
    // Handle 1 is the gap between two open handles, and the search for a free entry starts at the
    // bottom.
    EXPECT_EQ(open(1), 1);
    EXPECT_EQ(pelmora_finalize(c), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(c), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(pelmora_finalize(-1), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(pelmora_finalize(1024), PELMORA_ERR_BAD_HANDLE);
}

TEST_F(Lifecycle, AFullTableRefusesAnOpeningWith3) {
    family.make = nullptr;  // plain fakes: 1024 of them open quickly
    std::vector<int> handles;
    // 1024 openings fill handles 0 to 1023, alternating nothing: all of them use device 0.
    for (int i = 0; i < 1024; ++i) {
        int h = -1;
        ASSERT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_OK);
        handles.push_back(h);
    }
    EXPECT_EQ(handles.back(), 1023);
    int h = -7;
    EXPECT_EQ(pelmora_initialize(&h, 0), PELMORA_ERR_BAD_HANDLE);
    // A pair needs a table entry of its own, so it is refused too even though both of its units
    // are open.
    EXPECT_EQ(pelmora_initialize_pair(&h, 0, 1), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(h, -7);
    // Freeing one entry in the middle is enough for the next opening, which must get exactly that
    // number.
    ASSERT_EQ(pelmora_finalize(5), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_initialize(&h, 1), PELMORA_ERR_OK);
    EXPECT_EQ(h, 5);
}

TEST_F(Lifecycle, APairJoinsTwoOpenAmplifiersUnderANewHandle) {
    setDevices({8, 16});
    const int a = open(0), b = open(1);
    int p = -7;
    EXPECT_EQ(pelmora_initialize_pair(&p, a, a), PELMORA_ERR_BAD_HANDLE);
    // Handle 9 was never opened.
    EXPECT_EQ(pelmora_initialize_pair(&p, a, 9), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(pelmora_initialize_pair(nullptr, a, b), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(p, -7);
    ASSERT_EQ(pelmora_initialize_pair(&p, a, b), PELMORA_ERR_OK);
    EXPECT_EQ(p, 2);  // the refusals took no handle

    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_get_hw_props(p, &props), PELMORA_ERR_OK);
    // The channel counts add up, 8 + 16 = 24, while the serial number is that of the first unit.
    EXPECT_EQ(props.nchans, 24);
    EXPECT_EQ(std::wstring(props.serial_number), L"SN0");
    int g = -1;
    // Channels 0 to 7 of the pair are unit a's, so channel 9 is 9 - 8 = 1 on unit b. Reading it
    // back through b's own handle proves that the pair drives the same object.
    ASSERT_EQ(pelmora_chan_set_gain(p, 9, 2), PELMORA_ERR_OK);  // unit b's channel 1
    ASSERT_EQ(pelmora_chan_get_gain(b, 1, &g), PELMORA_ERR_OK);
    EXPECT_EQ(g, 2);

    // A unit of an open pair stays open; closing the pair leaves both units.
    EXPECT_EQ(pelmora_finalize(a), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(pelmora_finalize_to_file(b, "b.state"), PELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_FALSE(fs::exists("b.state"));
    // One report for each refused closing. The refused pairings above reported nothing.
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(pelmora_get_hw_props(a, &props), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize_to_file(p, "p.state"), PELMORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pelmora_get_hw_props(p, &props), PELMORA_ERR_OK);  // still open
    // The pair has to be closed before its units, which are refused with the contention code until
    // then.
    EXPECT_EQ(pelmora_finalize(p), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_get_hw_props(p, &props), PELMORA_ERR_BAD_HANDLE);
    EXPECT_EQ(pelmora_finalize(a), PELMORA_ERR_OK);
    EXPECT_EQ(pelmora_finalize(b), PELMORA_ERR_OK);
}

TEST_F(Lifecycle, AStateFileRestoresRegistersGainsAndSwitches) {
    const int h = open(0);
    ASSERT_EQ(pelmora_chan_set_gain(h, ALL, 1), PELMORA_ERR_OK);
    // Set after the ALL call, which would otherwise overwrite channel 2. The file must keep the
    // one gain that differs.
    ASSERT_EQ(pelmora_chan_set_gain(h, 2, 3), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_bessel(h, 1, 200), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_pct(h, PELMORA_REG_CFAST, 3, 40.0), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_chan_set_enable(h, PELMORA_REG_JP, 0, true), PELMORA_ERR_OK);
    // Refers to an object that ends with the closing below, so it must not be used after
    // pelmora_finalize_to_file. The register values are copied out before that.
    ApiAmp& before = amp(h);
    before.auto_scale_enabled = true;
    // One cell at mixed indexes with a negative value: a swapped dimension or a lost sign in the
    // file would show.
    before.calibration_offsets[0][0][1][0][2] = -321;
    std::vector<std::vector<int>> caches;
    for (IRegister* role : before.registers.stateRoles()) caches.push_back(role->getCache()->values);

    ASSERT_EQ(pelmora_finalize_to_file(h, "amp.state"), PELMORA_ERR_OK);
    pelmora_hw_props props{};
    // Saving also closes: on success the handle is free again, which is why the restored amplifier
    // gets handle 0.
    EXPECT_EQ(pelmora_get_hw_props(h, &props), PELMORA_ERR_BAD_HANDLE);

    int restored = -7;
    ASSERT_EQ(pelmora_initialize_from_file(&restored, "amp.state"), PELMORA_ERR_OK);
    EXPECT_EQ(restored, 0);
    ApiAmp& after = amp(restored);
    std::vector<std::vector<int>> restored_caches;
    for (IRegister* role : after.registers.stateRoles()) restored_caches.push_back(role->getCache()->values);
    // Compares every cached value of every state role, not only the registers set above.
    EXPECT_EQ(restored_caches, caches);
    int g = -1;
    ASSERT_EQ(pelmora_chan_get_gain(restored, 2, &g), PELMORA_ERR_OK);
    EXPECT_EQ(g, 3);
    bool jp = false;
    ASSERT_EQ(pelmora_chan_get_enable(restored, PELMORA_REG_JP, 0, &jp), PELMORA_ERR_OK);
    EXPECT_TRUE(jp);
    EXPECT_TRUE(after.auto_scale_enabled);
    EXPECT_EQ(after.calibration_offsets[0][0][1][0][2], -321);
}

TEST_F(Lifecycle, RestoringRefusalsTakeNoHandle) {
    int h = -7;
    EXPECT_EQ(pelmora_initialize_from_file(&h, "absent.state"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    std::ofstream("foreign.state") << "not a state file";
    EXPECT_EQ(pelmora_initialize_from_file(&h, "foreign.state"), PELMORA_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(pelmora_initialize_from_file(&h, nullptr), PELMORA_ERR_ARGUMENT_POINTER_NULL);
    EXPECT_EQ(pelmora_initialize_from_file(nullptr, "absent.state"), PELMORA_ERR_RETURN_POINTER_NULL);
    EXPECT_EQ(h, -7);
    // Handle 0 is still the lowest free one, so no refusal above kept an entry.
    EXPECT_EQ(open(0), 0);
}

TEST_F(Lifecycle, TracingOpensTruncatesAndCloses) {
    EXPECT_EQ(pelmora_debug(""), PELMORA_ERR_OK);  // nothing open: nothing changes
    EXPECT_TRUE(fs::is_empty(dir));

    std::ofstream("trace.txt") << "old content\n";
    ASSERT_EQ(pelmora_debug("trace.txt"), PELMORA_ERR_OK);
    int count = 0;
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    ASSERT_EQ(pelmora_debug(""), PELMORA_ERR_OK);
    const std::vector<std::string> text = lines(readFile("trace.txt"));
    ASSERT_GE(text.size(), 4u);
    // The banner is the first line, so the old content was truncated and not appended to.
    EXPECT_EQ(text[0], "PelmoraAmp v0.119.54");
    // The count is traced as 0 on entry and as 2 on exit, after the enumeration has filled it.
    EXPECT_NE(text[1].find("Enter: pelmora_enumerate(device_count=0("), std::string::npos) << text[1];
    EXPECT_NE(text[2].find("korvalcoreapi, "), std::string::npos);
    EXPECT_NE(text[2].find(", pelmora_enumerate, Enumerated , 2,  Pelmora amplifiers."), std::string::npos)
        << text[2];
    EXPECT_NE(text[3].find("Exit:  pelmora_enumerate(device_count=2("), std::string::npos) << text[3];

    // Closed: later calls add nothing.
    ASSERT_EQ(pelmora_enumerate(&count), PELMORA_ERR_OK);
    // The same call as before, now with tracing closed, must leave the line count unchanged.
    EXPECT_EQ(lines(readFile("trace.txt")).size(), text.size());
}

TEST_F(Lifecycle, ATraceFileThatCannotBeOpenedIsAnErrorAndTracingStaysOff) {
    EXPECT_EQ(pelmora_debug("no_such_folder/trace.txt"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    // A symbolic link is not followed: its target is not truncated.
    std::ofstream("target.txt") << "keep me\n";
    fs::create_symlink("target.txt", "link.txt");
    EXPECT_EQ(pelmora_debug("link.txt"), PELMORA_ERR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(readFile("target.txt"), "keep me\n");

    // Throw sites then go to the standard error stream.
    ::testing::internal::CaptureStderr();
    int h = -7;
    // The null pointer is refused before the index 5, which is out of range as well.
    EXPECT_EQ(pelmora_enumerate_get(5, nullptr), PELMORA_ERR_RETURN_POINTER_NULL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("korvalcoreapi, "), std::string::npos) << err;
    EXPECT_EQ(h, -7);
}

TEST_F(Lifecycle, TheMarkerFileSwitchesTracingOnAtAnOpening) {
    // An empty file is enough: its presence is what counts. The temporary stream closes it at the
    // end of the statement.
    std::ofstream("debugPelmoraAmpForce").flush();
    open(0);
    ASSERT_TRUE(fs::exists("pelmora_debug.txt"));
    pelmora_debug("");
    const std::string text = readFile("pelmora_debug.txt");
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the banner.
    EXPECT_EQ(text.rfind("PelmoraAmp v0.119.54\n", 0), 0u);
    // The opening that found the marker is itself traced, so the switch happens before its entry
    // line is written.
    EXPECT_NE(text.find("Enter: pelmora_initialize("), std::string::npos);

    // With tracing already on, the file is not reopened.
    fs::remove("pelmora_debug.txt");
    // The marker file is still there, but with tracing on already the opening must neither create
    // the default file nor leave mine.txt.
    ASSERT_EQ(pelmora_debug("mine.txt"), PELMORA_ERR_OK);
    open(1);
    EXPECT_FALSE(fs::exists("pelmora_debug.txt"));
}

}  // namespace
}  // namespace DariduzUVO::apitest

// Packet framing, the packet log line and the packet parser driven by hand
// (no thread): handlers consume exactly what each header announces.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "src/pelmora_packet/pelmora_packet.h"

using namespace DariduzUVO;

namespace {

struct CreditLog : BufferCreditReceiver {
    std::vector<std::pair<int, int>> calls;
    void receiveCredit(int buffer, int words) override { calls.emplace_back(buffer, words); }
};

// A parser without its thread, over a small ring the test fills.
struct ParserFixture : ::testing::Test {
    CircularBuffer ring{4096};
    CreditLog credit;
    PelmoraPacketParser parser{ring, credit, false};
    void feed(std::vector<std::uint8_t> bytes) { ASSERT_TRUE(ring.write(bytes.data(), bytes.size())); }
};

}  // namespace

TEST(PacketFraming, CommandPacketsAreSixBytesLittleEndian) {
    const CommandPacket amp = makeCommandPacket(HOST_AMP_REGISTER_WRITE, 0x0004, 0x0102);
    EXPECT_EQ(amp, (CommandPacket{0x02, 0x82, 0x04, 0x00, 0x02, 0x01}));
    const CommandPacket reg = makeByteCommandPacket(HOST_REGISTER_WRITE, 0x23, 0x8000, 0x1FF, 0);
    EXPECT_EQ(reg, (CommandPacket{0x02, 0x83, 0x23, 0x00, 0xFF, 0x00}));
}

TEST(PacketFraming, LogLineOfEachKind) {
    struct Case {
        PacketHeader header;
        std::vector<std::uint8_t> payload;
        const char* line;
    };
    const Case cases[] = {
        {{0, 0}, {}, "\nD->H Packet NOP: [0] : 0000 "},
        {{2, 3}, {1, 0, 0x20, 0}, "\nD->H Packet Buffer Credit: [4] : 0203 0100 2000 "},
        {{8, 6}, std::vector<std::uint8_t>(16, 0xAB), nullptr},
        {{0, 8}, {}, "\nD->H Packet Debug Info: [0] : 0008 "},
        {{0, 9}, {}, "\nD->H Packet Unknown: [0] : 0009 "},
        {{0, 255}, {}, "\nD->H Packet Unknown: [0] : 00ff "},
    };
    for (const Case& c : cases) {
        const std::string line = packetLogLine(c.header, c.payload);
        if (c.line) {
            EXPECT_EQ(line, c.line);
        }
    }
    // The length is decimal on every line, not only on the first.
    EXPECT_NE(packetLogLine({8, 6}, std::vector<std::uint8_t>(16, 0)).find("Sample Data: [16] : 0806 0000 "),
              std::string::npos);
}

TEST_F(ParserFixture, BufferCreditByPayloadLength) {
    feed({2, 3, 1, 0, 0x20, 0});           // exactly 4 bytes: one call
    feed({3, 3, 0, 0, 3, 0, 0xEE, 0xEE});  // 6 bytes: the first 4 count, the rest is dropped
    feed({1, 3, 9, 9});                    // 2 bytes: no credit, consumed
    feed({2, 3, 0, 0, 7, 0});              // still in step
    EXPECT_EQ(parser.parseAvailable(), 4);
    EXPECT_EQ(credit.calls, (std::vector<std::pair<int, int>>{{1, 32}, {0, 3}, {0, 7}}));
    EXPECT_EQ(ring.fill(), 0u);
}

TEST_F(ParserFixture, PayloadsNotInterpretedAreConsumedWhole) {
    feed({2, 0, 1, 2, 3, 4});  // NOP with a payload
    feed({1, 9, 5, 6});        // unknown type
    feed({1, 8, 5, 6});        // debug info
    feed({1, 1, 0, 0});        // reset ack
    feed({1, 5, 0, 0});        // stimulus notify
    feed({0, 7});              // acquire stop ack
    parser.stopAcknowledged = false;
    EXPECT_EQ(parser.parseAvailable(), 6);
    EXPECT_TRUE(parser.stopAcknowledged.load());
    EXPECT_EQ(ring.fill(), 0u);
}

TEST_F(ParserFixture, PacketWaitsForItsWholePayload) {
    feed({2, 3, 1, 0});
    EXPECT_EQ(parser.parseAvailable(), 0);
    feed({5, 0});
    EXPECT_EQ(parser.parseAvailable(), 1);
    EXPECT_EQ(credit.calls, (std::vector<std::pair<int, int>>{{1, 5}}));
}

TEST_F(ParserFixture, RequesterIdsComeInOrderAndAreReused) {
    EXPECT_EQ(parser.reserveRequesterID(), 0);
    feed({3, 4, 0, 0, 1, 2, 3, 4});
    parser.parseAvailable();
    char data[4];
    EXPECT_EQ(parser.waitForResponse(0, data, 4), 4);
    for (int expected = 1; expected < kRequesterIds; ++expected) EXPECT_EQ(parser.reserveRequesterID(), expected);
    EXPECT_EQ(parser.reserveRequesterID(), 0);
    try {
        parser.reserveRequesterID();
        FAIL() << "a 1025th reservation succeeded";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Packet parser ran out of requester ids.");
    }
}

TEST_F(ParserFixture, ReadResponsesAreFiledAppendedAndCut) {
    feed({2, 4, 5, 0, 0xA1, 0xA2});        // id 5, nobody holds it: filed all the same
    feed({3, 4, 5, 0, 0xB1, 0xB2, 0xB3, 0xB4});
    parser.parseAvailable();
    for (int id = 0; id < 5; ++id) parser.reserveRequesterID();
    ASSERT_EQ(parser.reserveRequesterID(), 5);
    char data[8] = {};
    EXPECT_EQ(parser.waitForResponse(5, data, 3), 3);
    EXPECT_EQ(std::vector<char>(data, data + 3), (std::vector<char>{char(0xA1), char(0xA2), char(0xB1)}));
    // The rest was dropped: a new wait times out.
    EXPECT_EQ(parser.reserveRequesterID(), 6);
    EXPECT_EQ(parser.waitForResponse(6, data, 4, 10), -1);
}

TEST_F(ParserFixture, ResponsesWithoutASlotAreDropped) {
    feed({3, 4, 0x00, 0x04, 1, 2, 3, 4});  // id 1024
    feed({3, 4, 0xFF, 0xFF, 1, 2, 3, 4});  // id 65535
    feed({0, 4});                          // no id at all
    feed({2, 3, 1, 0, 9, 0});
    EXPECT_EQ(parser.parseAvailable(), 4);
    EXPECT_EQ(credit.calls, (std::vector<std::pair<int, int>>{{1, 9}}));
}

TEST_F(ParserFixture, TimedOutWaitFreesTheId) {
    const int id = parser.reserveRequesterID();
    char data[4];
    EXPECT_EQ(parser.waitForResponse(id, data, 4, 5), -1);
    for (int i = 1; i < kRequesterIds; ++i) parser.reserveRequesterID();
    EXPECT_EQ(parser.reserveRequesterID(), id);  // back at the end of the queue
}

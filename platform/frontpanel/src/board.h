// One simulated FPGA board: identity, FPGA configuration, wires, triggers, the
// command pipe and the sample stream, with a journal of what it was sent (its
// latest lines: older ones are dropped).
//
// Journal lines (hexadecimal in lower case):
//   "configure <bit file name>"            a bit file was loaded
//   "reset fpga"                           ResetFPGA
//   "pll p=<P> q=<Q> out0=<source>,<on>"   the clock chip was programmed
//   "wire-in 0x<ep> 0x<value>/0x<mask>"    SetWireInValue (4 digits each)
//   "update wire-ins"
//   "trigger 0x<ep> bit <bit>"
//   "pipe 0x<ep> <length> bytes block <block size>"   a pipe write other than 0x90
//   "read 0xa0 <length> bytes block <block size>"      a sample read of a streaming board
//   "cmd <b0>_<b1>_<b2>_<b3> <decoded>"    one 4-byte word on pipe 0x90, decoded:
//       reg board=0x<mask> ch=<hw channel> addr=<address> value=0x<value>
//       i2c board=0x<mask> ch=<hw channel> addr=<address> value=0x<value> [bank=<bank>]
//       i2cio ch=<hw channel> addr=<address> value=0x<value>
//       udac index=<index> code=0x<code>
//       aux b0=0x<b0> b1=0x<b1> b2=0x<b2>           (auxiliary start or zap)
//       stim-start mask=0x<mask>   stim-stop mask=0x<mask>
//       acq-start   acq-stop
//       program n=<device stimulus> b0=<deltas> segments=<count> r=<repeats>
//       monitor select=0x<selector>
//       unknown
//   model 1 register and I2C triggers add "reg ch=<ch> addr=<a> value=0x<v>" or "i2c ...".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "headstage.h"
#include "input_sources.h"
#include "model_cell.h"
#include "stimulus_player.h"

namespace pelmora::frontpanel {

struct BoardIdentity {
    std::string serial;
    int type = 0;   // device ID byte 0
    int flags = 0;  // device ID byte 1
    sim::CellParams cell = sim::defaultCellParams(0);  // the cell of channel 0; the others vary from it
    bool ramp = false;  // test signal: raw (sample + 1000 x channel) & 0x7FFF instead of the cells
};

// The cell of a channel: base's values varied as defaultCellParams varies them,
// so channel 0 has exactly base.
sim::CellParams channelCell(const sim::CellParams& base, int channel);

// The amplifier model code a board type carries (0: none).
int modelOfBoardType(int type);

class Board {
public:
    explicit Board(BoardIdentity identity);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // fork(): every live board's lock, taken in the order of their making
    // before the fork and released after it, in the parent and in the child.
    static void lockAllForFork();
    static void unlockAllAfterFork();

    const BoardIdentity& identity() const { return id; }
    bool open();  // false when already open or opening is failed on purpose
    void close();

    int configure(const std::string& path);
    void resetFpga();
    void programPll(int p, int q, int source, bool enable);
    void setWireIn(int ep, unsigned value, unsigned mask);
    void updateWireIns();
    void updateWireOuts();
    unsigned wireOut(int ep);
    int trigger(int ep, int bit);
    long writePipe(int ep, int blockSize, const unsigned char* data, long length);
    long readPipe(int ep, int blockSize, unsigned char* data, long length);

    std::string journalText();
    void clearJournal();
    bool set(const std::string& name, double value);
    double get(const std::string& name);

private:
    using Clock = std::chrono::steady_clock;

    struct Stream {
        bool running = false;
        bool waitTrigger = false;
        bool header = false;
        int nslots = 0;
        int boards = 1;  // boards interleaved in a frame
        uint64_t samplesPerSlot = 128;
        double period = 50e-6;
        std::vector<int> slotChannel;
        Clock::time_point t0;
        uint64_t frameIndex = 0;
        uint64_t framePos = 0;  // word position inside the current frame
        bool finite = false;
        uint64_t wordsLeft = 0;
    };

    void log(std::string line);
    void decodeCommand(const unsigned char* b);
    void startStream();
    void stopStream();
    std::string registerWrite(const char* kind, int board, int channel, int address, int value, int bank);
    uint64_t wordsPerFrame() const;
    uint64_t rowsThrough(uint64_t words) const;  // sample rows a stream of words has completed
    uint64_t rowsAvailable(Clock::time_point now) const;
    uint64_t rowsEmitted() const;
    // The row the stream's clock may not pass: the hold a test set, and with
    // pacing on, the row that fills the FIFO.
    uint64_t clockLimit() const;
    // Holds the stream's clock at clockLimit() once it reaches it.
    void holdClock(Clock::time_point now);
    void checkFifo(Clock::time_point now);
    void generate(unsigned char* out, uint64_t words);
    void applyWrite(Bus bus, int boardMask, int channel, int address, int value);
    void steer(int address, int value);  // model 9: a write of "Vcmd Steering A" (2) or "B" (3)
    int registerIndex(int slot, int hwChannel) const { return slot * 128 + hwChannel; }
    int slotRegisterIndex(int k) const;  // register state of stream slot k
    void prepareCells();
    void refreshHeadstages();
    void computeRow(uint64_t sample);
    // Hands the rows repeated since the last computed one to the cells.
    void flushStillRows();
    // The ADC's own noise, in counts: triangular within +-1 count (0.41 RMS), so
    // averages of readings resolve levels finer than a count, as on a real board
    // (not on a rig whose cells have no noise).
    double adcNoise();
    void startStimuli(uint16_t mask);
    // Starts the stimuli of mask at the stream's sample row (one converted later).
    void startStimuliAt(uint16_t mask, uint64_t row);
    void stopStimuli(uint16_t mask);
    double holdVolts(int n) const { return board.dac.volts(holdCode[n]); }

    BoardIdentity id;
    int model;
    std::mutex m;
    bool isOpen = false;
    bool configured = false;
    std::string design;
    unsigned staged[32] = {};
    unsigned active[32] = {};
    unsigned latched[64] = {};
    // The latest kJournalLines lines: a test reads what it needs soon after the
    // operations it checks, and a long stream's reads do not pile up.
    static constexpr std::size_t kJournalLines = 16384;
    std::deque<std::string> journal;
    std::map<std::string, int> registers;  // "<kind>:<address>:<channel>" -> value
    Stream stream;
    uint16_t pendingMask = 0;  // stimulus starts for the next frame header
    uint16_t rowStarts = 0;    // stimulus starts waiting for their row (boards without frame headers)
    uint64_t startRow[16] = {};
    bool overflow = false;
    // Faults and settings.
    bool failOpen = false;
    bool failConfigure = false;
    int shortReads = 0;
    int failReads = 0;
    // fail_read_after_stim_write: reads to fail from the first register or
    // I2C write after the next stimulus start, and whether that start came.
    int failReadsArmed = 0;
    bool armedStimStarted = false;
    int monitorSelect = 0;
    int monitorRaw = -1;  // forced raw monitor reading, or -1 for healthy rails
    uint16_t monitorBlock[16] = {};
    double speed = 1.0;
    uint64_t fifoBytes = uint64_t(64) << 20;
    bool triggerArrived = false;
    // Pacing for tests of the data: a full FIFO holds the clock instead of
    // overflowing, and the clock holds at holdRow until a test raises it.
    bool paced = false;
    uint64_t holdRow = UINT64_MAX;
    uint64_t readingTo = 0;  // the row a waiting read needs (0: none waits)
    // A read waiting at a held clock wakes when a test's control or the
    // stream's end may have moved it, not at the clock's pace.
    std::condition_variable clockChanged;

    // The amplifier behind the stream.
    BoardModel board;
    std::vector<ChannelRegisters> channelRegs;  // by registerIndex
    StimulusProgram programs[16];
    StimulusPlayer players[16];
    int holdCode[16] = {};
    int compactLength = 0;  // model code 1: table bytes announced on wire-in 0x0B
    std::vector<sim::InputSources> cells;  // by stream slot
    std::vector<double> feedback;       // by stream slot: ADC volts per measured unit (negative: inverted)
    std::vector<double> commandScale;   // by stream slot: command per volt of the stimulus DAC
    std::vector<double> inputVolts;     // by stream slot: a voltage amplifier's input offset
    std::vector<bool> loopback;         // by stream slot: a voltage amplifier reads its stimulus loopback
    int steering[2] = {};               // model 9: the steering registers A and B
    int steeredTo[2] = {-1, -1};        // model 9: the channel each stimulus is steered to (-1: none)
    std::vector<int> follows;           // by stream slot: the device stimulus it follows
    std::vector<int> cellRegs;          // register index by stream slot
    std::vector<uint16_t> row;          // the words of the current sample row
    // Rows that repeat the last computed one: every cell stood still at the
    // same commands (a noiseless rig at rest), so none was stepped; the cells
    // make up those steps before anything else touches them (flushStillRows).
    bool rowStill = false;
    double rowCommand[16] = {};
    uint64_t stillRows = 0;
    uint64_t dither = 0x9E3779B97F4A7C15ull;
    int followed = 0;                   // device stimulus the channels follow unless selected otherwise
    bool headstageDirty = true;
    double cellPeriod = 0;
    int cellSlots = -1;
    Clock::time_point idleSince = Clock::now();  // end of the last stream
};

}  // namespace pelmora::frontpanel

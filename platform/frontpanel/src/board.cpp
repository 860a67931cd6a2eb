/*
 * Simulates an FPGA board: wire-ins, triggers and the command words of pipe 0x90 change registers,
 * stimulus programs and the stream, and readPipe returns the samples that follow from them.
 * startStream fixes the row layout and period and prepareCells sets up the model cells; generate
 * then computes rows through computeRow, but not before a read asks for them. Time is virtual:
 * rowsAvailable derives the rows converted so far from stream.t0, rowsEmitted counts the rows
 * read, and the difference is the FIFO's content. The mutex m guards all this state; helpers such
 * as registerWrite, startStream and holdClock expect it to be locked already.
 */
#include "board.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace pelmora::frontpanel {

namespace {

// configure accepts a file whose first line starts with this text; more may follow on that line.
constexpr char BITFILE_MAGIC[] = "PELMORA-SIM-BITFILE";
// The words before the samples of a frame. generate fills word 0 with the mask of stimuli that
// start with the frame and word 1 with the overflow flag on models 3 and 4; the others are 0.
constexpr uint64_t HEADER_WORDS = 3;

// digits is a minimum width: a larger value is printed in full, and 32 bits need at most 8 of the
// 16 characters.
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// Models whose frames open with HEADER_WORDS. They also ignore the start and stop bits of trigger
// 0x42, and hold a stimulus start back until the next frame.
bool headerModel(int model) { return model == 3 || model == 4 || model == 6 || model == 8 || model == 9; }

// One little-endian 16-bit word.
void put(unsigned char*& out, uint16_t word) {
    *out++ = uint8_t(word & 0xFF);
    *out++ = uint8_t(word >> 8);
}

// A path without a slash is returned whole.
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Healthy readings of the monitor points: volts and full scale (5 or 15 V).
struct Point {
    double volts;
    double scale;
};

// The selector is masked to 16 entries, so no value reads past a table. On model 9 the selectors
// count from 0x80: 0x84 is entry 4, 12 V on the 15 V scale. The remaining models read the
// headstage rails at 0 to 4 and the controller's from 5 on.
Point monitorPoint(int model, int selector) {
    static const Point headstage[5] = {{5, 5}, {2.5, 5}, {-5, 5}, {3.3, 5}, {0, 5}};
    static const Point controller[16] = {{0, 5},     {0, 5},    {0, 5},   {0, 5},   {0, 5},    {12, 15},
                                         {-12, 15},  {1.21, 5}, {2.5, 5}, {3.3, 5}, {3.3, 5},  {2.5, 5},
                                         {5, 5},     {-5, 5},   {0, 5},   {0, 5}};
    static const Point obrivan[16] = {{0, 5},   {0, 5},    {0, 5},   {0, 15},  {12, 15}, {-4, 5},
                                      {2.5, 5}, {1.21, 5}, {2.5, 5}, {3.3, 5}, {2.5, 5}, {5, 5},
                                      {-5, 5},  {-2.5, 5}, {0, 5},   {0, 5}};
    static const Point korvalPlus[16] = {{0, 5},   {0, 5},    {0, 5},   {0, 5},   {12, 15}, {-12, 15},
                                         {2.5, 5}, {1.21, 5}, {2.5, 5}, {3.3, 5}, {2.5, 5}, {5, 5},
                                         {-5, 5},  {0, 5},    {0, 5},   {0, 5}};
    if (model == 9) return obrivan[(selector - 0x80) & 15];
    if (model == 2) return korvalPlus[selector & 15];
    const int channel = selector & 15;
    if (channel < 5) return headstage[channel];
    return controller[channel];
}

// Offset binary with 0 V at 32768: 2.5 V on the 5 V scale adds 16383.5, rounded to 16384, and
// gives 49152. The clamp keeps a reading beyond full scale from wrapping in the 16-bit cast.
uint16_t rawOf(Point p) {
    const double raw = 32768.0 + std::round(p.volts * 32767.0 / p.scale);
    return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

// Every board alive in this process, in the order of their making: the fork
// handlers take their locks in that order. Nothing else holds two of them.
std::mutex liveMutex;
// Callers hold liveMutex while they use the list.
std::vector<Board*>& liveBoards() {
    static std::vector<Board*>& list = *new std::vector<Board*>;  // never destroyed: boards may outlive it
    return list;
}

}  // namespace

// The board type is an index: type 2 gives model 1, types 3 and 9 both give model 2. A type
// outside the table gives model 0.
int modelOfBoardType(int type) {
    static const int models[] = {0, 5, 1, 2, 3, 4, 6, 8, 9, 2};
    return type >= 0 && type < int(std::size(models)) ? models[type] : 0;
}

// Scales the configured cell by the ratio between the default cells of this channel and of channel
// 0. If the default rs of a channel were 10 % above channel 0's, a configured 5e6 would become
// 5.5e6. Keys not scaled here, such as vj and the cell kind, are the same on all channels. The two
// checks avoid a division by a zero default.
sim::CellParams channelCell(const sim::CellParams& base, int channel) {
    const sim::CellParams first = sim::defaultCellParams(0), own = sim::defaultCellParams(channel);
    sim::CellParams p = base;
    p.rs *= own.rs / first.rs;
    p.rm *= own.rm / first.rm;
    p.cm *= own.cm / first.cm;
    p.seal *= own.seal / first.seal;
    if (first.cpip > 0) p.cpip *= own.cpip / first.cpip;
    if (first.noise_rms > 0) p.noise_rms *= own.noise_rms / first.noise_rms;
    return p;
}

// model is derived from id and board from both. C++ initialises members in the order the class
// declares them, not in the order of this list, so the declarations must keep id, model, board.
Board::Board(BoardIdentity identity)
    : id(std::move(identity)), model(modelOfBoardType(id.type)), board(boardModelOf(model, id.flags)) {
    // One register set for each of 128 channels on each of 8 headstage slots; registerIndex finds
    // the set.
    channelRegs.assign(8 * 128, resetRegisters(board.headstage));
    for (int& code : holdCode) code = board.dac.zero;
    std::lock_guard<std::mutex> lock(liveMutex);
    liveBoards().push_back(this);
}

// Taking liveMutex makes the destructor wait while a fork is under way, so a board whose lock is
// held does not vanish before it is unlocked. The constructor registered the pointer, so find
// succeeds.
Board::~Board() {
    std::lock_guard<std::mutex> lock(liveMutex);
    std::vector<Board*>& live = liveBoards();
    live.erase(std::find(live.begin(), live.end(), this));
}

// A forked child has just the forking thread, so a mutex held by any other thread would stay
// locked there for good. Holding them all across the fork rules that out. liveMutex stays locked
// until unlockAllAfterFork, so no board can join or leave the list in between.
void Board::lockAllForFork() {
    liveMutex.lock();
    for (Board* b : liveBoards()) b->m.lock();
}

// Undoes lockAllForFork in reverse order. It has to run on the thread that took the locks.
void Board::unlockAllAfterFork() {
    for (auto b = liveBoards().rbegin(); b != liveBoards().rend(); ++b) (*b)->m.unlock();
    liveMutex.unlock();
}

// A board has one owner at a time: a second open fails until close.
bool Board::open() {
    std::lock_guard<std::mutex> lock(m);
    if (isOpen || failOpen) return false;
    isOpen = true;
    return true;
}

// Clears just the flag. The stream, the registers and the journal stay as they are.
void Board::close() {
    std::lock_guard<std::mutex> lock(m);
    isOpen = false;
}

// Once kJournalLines are held, each new line pushes out the oldest, so a long run loses the start
// of its journal.
void Board::log(std::string line) {
    if (journal.size() == kJournalLines) journal.pop_front();
    journal.push_back(std::move(line));
}

// The file is checked before anything changes: a missing, empty or foreign file returns -1 and
// leaves the present design and stream alone.
int Board::configure(const std::string& path) {
    std::lock_guard<std::mutex> lock(m);
    if (failConfigure) return -1;
    std::ifstream file(path, std::ios::binary);
    std::string first;
    if (!file || !std::getline(file, first) || first.rfind(BITFILE_MAGIC, 0) != 0) return -1;
    design = baseName(path);
    configured = true;
    // Replacing the stream drops any acquisition. The notify wakes a read held in readPipe, which
    // then looks at the stream again at once and not after its timeout.
    stream = Stream{};
    clockChanged.notify_all();
    // A new design starts the amplifier from its reset state.
    channelRegs.assign(8 * 128, resetRegisters(board.headstage));
    for (int n = 0; n < 16; ++n) {
        programs[n] = StimulusProgram{};
        players[n].stop();
        holdCode[n] = board.dac.zero;
    }
    pendingMask = 0;
    steering[0] = steering[1] = 0;
    steeredTo[0] = steeredTo[1] = -1;
    // The gains and sources cached per channel came from the old registers; the flag has them
    // derived again before they are next used.
    headstageDirty = true;
    log("configure " + design);
    return 0;
}

// Drops the stream but keeps the loaded design, the wires, the registers and the stimulus
// programs, unlike configure.
void Board::resetFpga() {
    std::lock_guard<std::mutex> lock(m);
    stream = Stream{};
    clockChanged.notify_all();
    log("reset fpga");
}

// The clock settings are journaled and have no effect on the sample period, which startStream
// takes from the model and the wires.
void Board::programPll(int p, int q, int source, bool enable) {
    std::lock_guard<std::mutex> lock(m);
    log("pll p=" + std::to_string(p) + " q=" + std::to_string(q) + " out0=" + std::to_string(source) + "," +
        (enable ? "on" : "off"));
}

// Bits outside the mask keep their staged value: 0x00F0 staged, then 0x000A under mask 0x000F,
// gives 0x00FA. Nothing acts on it before updateWireIns. The journal shows the value as passed,
// before masking.
void Board::setWireIn(int ep, unsigned value, unsigned mask) {
    std::lock_guard<std::mutex> lock(m);
    value &= 0xFFFF;
    mask &= 0xFFFF;
    staged[ep] = (staged[ep] & ~mask) | (value & mask);
    log("wire-in 0x" + hex(unsigned(ep), 2) + " 0x" + hex(value, 4) + "/0x" + hex(mask, 4));
}

// Copies all endpoints in one go, so that triggers and startStream never see half of a group of
// wires.
void Board::updateWireIns() {
    std::lock_guard<std::mutex> lock(m);
    std::memcpy(active, staged, sizeof active);
    log("update wire-ins");
}

// Takes a snapshot that wireOut returns until the next update. The FIFO is checked first, so an
// overflow that happened since the last call shows in this snapshot.
void Board::updateWireOuts() {
    std::lock_guard<std::mutex> lock(m);
    const Clock::time_point now = Clock::now();
    if (stream.running) checkFifo(now);
    latched[0x20] = configured ? 0x0100u + unsigned(id.type) : 0;
    latched[0x23] = configured ? active[0x1E] : 0;
    unsigned level = 0;
    if (stream.running && !stream.waitTrigger) {
        // The min keeps the unsigned difference from wrapping when the emitted rows are ahead of
        // the clock. The level counts words: 10 waiting rows of 16 slots read 160. It is at least
        // 1 while samples stream and at most 0x7FFF.
        const uint64_t backlog = rowsAvailable(now) - std::min(rowsAvailable(now), rowsEmitted());
        level = unsigned(std::max<uint64_t>(1, std::min<uint64_t>(backlog * uint64_t(stream.nslots), 0x7FFF)));
    }
    latched[0x21] = level;
    latched[0x25] = monitorRaw >= 0 ? unsigned(monitorRaw) : rawOf(monitorPoint(model, monitorSelect));
    latched[0x3D] = overflow ? 1 : 0;
    latched[0x3E] = 0;
    latched[0x3F] = 0;
}

unsigned Board::wireOut(int ep) {
    std::lock_guard<std::mutex> lock(m);
    return latched[ep];
}

// Acts on the active wires, so updateWireIns must come before the trigger. A trigger without a
// meaning here is still journaled and returns 0.
int Board::trigger(int ep, int bit) {
    std::lock_guard<std::mutex> lock(m);
    log("trigger 0x" + hex(unsigned(ep), 2) + " bit " + std::to_string(bit));
    if (model == 1 && ep == 0x41 && (bit == 0 || bit == 2)) {
        // Model 1 writes registers through wires: 0x01 holds the channel, 0x02 the address and
        // 0x03 the value. The pipe decoder has no register commands for it.
        log(registerWrite(bit == 0 ? "reg" : "i2c", -1, int(active[0x01]), int(active[0x02]),
                          int(active[0x03] & 0xFF), -1));
    } else if (ep == 0x40 && bit == 0) {
        // A DAC word: the even DAC of a pair holds stimulus dac / 2 at its code.
        const unsigned word = active[0x00] & 0xFFFF;
        // The bits above the code name the DAC. With 12 code bits, word 0x2800 is DAC 2 with code
        // 0x800 and sets the hold of stimulus 1. Odd DACs change no hold.
        const unsigned dac = word >> board.holdFineCodeBits;
        if (dac % 2 == 0 && dac / 2 < 16) holdCode[dac / 2] = int(word & ((1u << board.holdFineCodeBits) - 1));
    } else if (ep == 0x40 && bit == 2 && (model == 1 || model == 2)) {
        stopStimuli(0xFFFF);
    } else if (ep == 0x40 && bit == 3 && model == 1) {
        // The wire counts 4-byte entries. The product limits how much of a later pipe write
        // becomes the stimulus, so this trigger belongs before that write.
        compactLength = int(active[0x0B] & 0xFFFF) * 4;
    } else if (ep == 0x44 && bit < 16) {
        // Here the bit number is the stimulus number, and wire 0x16 supplies the code.
        holdCode[bit] = int(active[0x16] & ((1u << board.holdFineCodeBits) - 1));
    } else if (ep == 0x42 && bit == 15) {
        overflow = false;
    } else if (ep == 0x42 && bit == 3 && model == 2) {
        // Captures all 16 points at one moment. readPipe returns this block from pipe 0xA1, so the
        // trigger must come before that read.
        for (int w = 0; w < 16; ++w)
            monitorBlock[w] = monitorRaw >= 0 ? uint16_t(monitorRaw) : rawOf(monitorPoint(model, w));
    } else if (ep == 0x42 && bit == 1 && !headerModel(model)) {
        startStream();
    } else if (ep == 0x42 && bit == 2 && !headerModel(model)) {
        stopStream();
    }
    return 0;
}

// A negative length, or data missing for a positive one, returns -1 and leaves no journal line.
// Any other write reports its full length, even to a pipe nothing here uses.
long Board::writePipe(int ep, int blockSize, const unsigned char* data, long length) {
    std::lock_guard<std::mutex> lock(m);
    if (length < 0 || (length > 0 && !data)) return -1;
    if (ep >= 0x80 && ep <= 0x8F && model == 1) {
        // The write is cut to compactLength if that is set. Each segment takes 4 bytes: 40 bytes
        // make 10 segments, played as one sweep without repeats.
        programs[0].compact.assign(data, data + std::min<long>(length, compactLength > 0 ? compactLength : length));
        programs[0].segments = int(programs[0].compact.size() / 4);
        programs[0].deltas = programs[0].repeats = 1;
    } else if (ep >= 0x80 && ep <= 0x8F) {
        programs[ep - 0x80].tableA.assign(data, data + length);
    } else if (ep >= 0x91 && ep <= 0x9F) {
        // Table B pipes start at 0x91 because 0x90 carries commands, so pipe 0x91 belongs to
        // stimulus 0.
        programs[ep - 0x91].tableB.assign(data, data + length);
    }
    if (ep != 0x90) {
        log("pipe 0x" + hex(unsigned(ep), 2) + " " + std::to_string(length) + " bytes block " +
            std::to_string(blockSize));
        return length;
    }
    // Commands take effect in the order sent. One to three bytes left at the end are journaled
    // below but not decoded.
    for (long i = 0; i + 4 <= length; i += 4) decodeCommand(data + i);
    if (length % 4) log("pipe 0x90 trailing " + std::to_string(length % 4) + " bytes");
    return length;
}

// Records the write, applies it to the channel's state and returns the journal text, so that
// decodeCommand can put the raw command word before it. A board or bank of -1 is left out of the
// text.
std::string Board::registerWrite(const char* kind, int board, int channel, int address, int value, int bank) {
    std::string line = kind;
    if (board >= 0) line += " board=0x" + hex(unsigned(board), 2);
    line += " ch=" + std::to_string(channel) + " addr=" + std::to_string(address) + " value=0x" +
            hex(unsigned(value), 2);
    if (bank >= 0) line += " bank=" + std::to_string(bank);
    // Keyed as kind:address:channel, the same form that get looks up, for example "reg:3:5". The
    // board mask is not in the key, so the last write to any slot wins.
    registers[std::string(kind) + ":" + std::to_string(address) + ":" + std::to_string(channel)] = value;
    // Goes off once, at the first register write after a stimulus start that followed the arming.
    // Armed with 2, that write makes the next two sample reads fail.
    if (failReadsArmed > 0 && armedStimStarted) {
        failReads = failReadsArmed;
        failReadsArmed = 0;
    }
    // "i2cio" has to be tested before the first letter, since "i2c" begins with the same one.
    const Bus bus = line.rfind("i2cio", 0) == 0 ? Bus::I2cio : kind[0] == 'i' ? Bus::I2c : Bus::Fpga;
    // On model 9 these two registers route the stimuli to channels and belong to no single
    // channel, so they bypass applyWrite.
    if (model == 9 && bus == Bus::Fpga && (address == 2 || address == 3)) steer(address, value);
    else applyWrite(bus, board, channel, address, value);
    return line;
}

// Expects four readable bytes. b[3] holds the operation and sometimes the upper channel bits; its
// layout depends on the model. Each word leaves one journal line, "unknown" if nothing matches.
void Board::decodeCommand(const unsigned char* b) {
    const std::string word =
        "cmd " + hex(b[0], 2) + "_" + hex(b[1], 2) + "_" + hex(b[2], 2) + "_" + hex(b[3], 2) + " ";
    auto plain = [&](const std::string& rest) { log(word + rest); };
    // The channel's low two bits are the top of b[2], the rest come from b[3]. With b[2] = 0x85
    // and high = 3 the channel is 2 + 12 = 14, and the address is 5.
    auto channelOf = [&](unsigned high) { return int(((b[2] >> 6) & 3) | (high << 2)); };
    auto stimulusOrAcquisition = [&]() {
        const unsigned mask = b[0] | (b[1] << 8);
        switch (b[2]) {
        case 0:
            // Boards with frame headers start at the next frame and mark it; the
            // others at once: with the sample being converted now, the rows the
            // FIFO already holds keep the command they were converted with.
            if (headerModel(model)) pendingMask = uint16_t(pendingMask | mask);
            else if (stream.running && !stream.waitTrigger) {
                // Pulling the clock back to its limit first makes the row count the one really
                // reached. If 500 rows have come and 480 were read, rows 480 to 499 keep the old
                // command and row 500 is the first with the stimulus.
                holdClock(Clock::now());
                startStimuliAt(uint16_t(mask), rowsAvailable(Clock::now()));
            }
            else startStimuli(uint16_t(mask));
            if (failReadsArmed > 0) armedStimStarted = true;
            plain("stim-start mask=0x" + hex(mask, 4));
            return;
        case 1:
            stopStimuli(uint16_t(mask));
            plain("stim-stop mask=0x" + hex(mask, 4));
            return;
        case 2:
            plain("acq-start");
            startStream();
            return;
        case 3:
            plain("acq-stop");
            stopStream();
            return;
        default: plain("unknown"); return;
        }
    };
    // The low half of b[2] names the stimulus, the high half and rHigh form the repeat count.
    // Model 2 sends the counts themselves, the others one less, so r = 0 there means one repeat.
    // Clearing compact makes the tables count again after a compact program.
    auto program = [&](unsigned rHigh) {
        const unsigned r = (b[2] >> 4) | (rHigh << 4);
        StimulusProgram& prog = programs[b[2] & 0x0F];
        prog.segments = b[1];
        prog.deltas = model == 2 ? b[0] : b[0] + 1;
        prog.repeats = model == 2 ? int(r) : int(r) + 1;
        prog.compact.clear();
        plain("program n=" + std::to_string(b[2] & 0x0F) + " b0=" + std::to_string(b[0]) +
              " segments=" + std::to_string(b[1]) + " r=" + std::to_string(r));
    };
    auto reg = [&](const char* kind, int board, int channel, int address, int value, int bank) {
        plain(registerWrite(kind, board, channel, address, value, bank));
    };
    if (model >= 2 && model <= 5) {
        // Three channel bits in b[3] and two in b[2] reach channels 0 to 31.
        if ((b[3] & 0xF8) == 0x08) return reg("reg", b[1], channelOf(b[3] & 7), b[2] & 0x3F, b[0], -1);
        if ((b[3] & 0xF8) == 0x18) return reg("i2c", b[1], channelOf(b[3] & 7), b[2] & 0x3F, b[0], -1);
        if (b[3] == 0x20) return plain("udac index=" + std::to_string(int(b[2] & 0x3F) - 8) + " code=0x" + hex(b[0], 2));
        if (b[3] == 0x28) return stimulusOrAcquisition();
        if ((b[3] & 0xF8) == 0x30) return program(b[3] & 7);
        if (b[3] == 0x38) {
            monitorSelect = b[0];
            return plain("monitor select=0x" + hex(b[0], 2));
        }
    } else if (model == 6 || model == 8) {
        // Models 6 and 8 keep five channel bits in b[3], so channels go up to 127 and the
        // operation is left with the top three bits.
        if ((b[3] & 0xE0) == 0x20) return reg("reg", b[1], channelOf(b[3] & 0x1F), b[2] & 0x3F, b[0], -1);
        if ((b[3] & 0xE0) == 0x60) return reg("i2c", b[1], channelOf(b[3] & 0x1F), b[2] & 0x3F, b[0], -1);
        if (b[3] == 0x80) return plain("udac index=" + std::to_string(int(b[2] & 0x3F) - 8) + " code=0x" + hex(b[0], 2));
        if (b[3] == 0xA0) return stimulusOrAcquisition();
        if ((b[3] & 0xF8) == 0xC0) return program(b[3] & 7);
        if (b[3] == 0xE0) {
            monitorSelect = b[0];
            return plain("monitor select=0x" + hex(b[0], 2));
        }
        if (b[3] == 0x40) return plain("aux b0=0x" + hex(b[0], 2) + " b1=0x" + hex(b[1], 2) + " b2=0x" + hex(b[2], 2));
    } else if (model == 9) {
        if (b[3] == 0x20) {
            if ((b[2] & 0x1F) == 1 && b[1] == 0) monitorSelect = b[0];  // the monitor selection register
            return reg("reg", -1, b[1], b[2] & 0x1F, b[0], -1);
        }
        if ((b[3] & 0xF0) == 0x60) return reg("i2c", -1, b[1], b[2] & 0x3F, b[0], b[3] & 0x0F);
        // The low half of b[3] is the value here, while in the command above it is the bank.
        if ((b[3] & 0xF0) == 0x40) return reg("i2cio", -1, b[1], b[2] & 0x3F, b[3] & 0x0F, -1);
        if (b[3] == 0xA0) return stimulusOrAcquisition();
        if ((b[3] & 0xF8) == 0xC0) return program(b[3] & 7);
    }
    // Reached by every model whose branch found no match, and directly by models without a branch.
    if (b[3] == 0x10) return plain("aux b0=0x" + hex(b[0], 2) + " b1=0x" + hex(b[1], 2) + " b2=0x" + hex(b[2], 2));
    plain("unknown");
}

// ---- Sample stream ----------------------------------------------------------------------

void Board::startStream() {
    Stream s;
    s.header = headerModel(model);
    int channelsPerSlot = 16;
    int slots = 1;
    if (model == 1 || model == 2) {
        // Zero channels count as one, which keeps the row size usable as a divisor.
        slots = int(std::clamp<unsigned>(active[0x0E], 1, 64));
        channelsPerSlot = 1;
        const unsigned us = active[0x07] & 0x7FFF;
        // The wire gives the row period in microseconds; 0 selects 50 us.
        s.period = us ? us * 1e-6 : 50e-6;
        s.finite = (active[0x05] & 0x4000) != 0;
    } else if (model == 5) {
        slots = id.flags == 1 ? 1 : 2;
        channelsPerSlot = 1;
    } else if (model == 9) {
        slots = 67;
        channelsPerSlot = 1;
    } else {
        // Three bits hold the slot count less one: 0x4000 gives 3 slots, which at 16 channels each
        // makes rows of 48 words.
        slots = int(((active[0x1C] >> 13) & 7) + 1);
        const bool turbo = model == 3 && (active[0x05] & 0x0400);
        if (model == 6 || model == 8) channelsPerSlot = (active[0x05] & 0x0800) ? 32 : 48;
        else channelsPerSlot = turbo ? 2 : 16;
        if (turbo) {
            s.samplesPerSlot = 3072;
            s.period = 1.0 / 480000;
        }
        // A wire value of 0 gives 2400 ticks, about 50 us; larger values lengthen the period.
        if (model == 6 || model == 8) s.period = (double(active[0x12]) + 2400) * 2.0833e-8;
    }
    // The limit has 31 bits, split over two wires: 1 in wire 0x09 and 0 in wire 0x08 allow 65536
    // words.
    if (s.finite) s.wordsLeft = uint64_t(active[0x08]) | (uint64_t(active[0x09] & 0x7FFF) << 16);
    s.nslots = slots * channelsPerSlot;
    s.slotChannel.resize(size_t(s.nslots));
    // Maps the position in a row to its channel. Model 1 sends the highest channel first. Slotted
    // models interleave: with 2 slots of 16 channels, positions 0, 1, 2, 3 are channels 0, 16, 1,
    // 17. Model 9 interleaves two halves of 32 in its first 64 positions.
    for (int k = 0; k < s.nslots; ++k) {
        int channel = k;
        if (model == 1) channel = s.nslots - 1 - k;
        else if (model == 3 || model == 4 || model == 6 || model == 8) channel = (k % slots) * channelsPerSlot + k / slots;
        else if (model == 9 && k < 64) channel = (k % 2) * 32 + k / 2;
        s.slotChannel[size_t(k)] = channel;
    }
    s.boards = std::max(1, s.nslots / channelsPerSlot);
    // A trigger that has already arrived lets the stream start at once.
    s.waitTrigger = (active[0x01] & 0x0002) != 0 && !triggerArrived;
    s.t0 = Clock::now();
    s.running = true;
    // prepareCells reads the slot count, period and channel map from the member stream, so the
    // move must come first.
    stream = std::move(s);
    overflow = false;
    rowStarts = 0;
    prepareCells();
    stream.t0 = Clock::now();  // the cells' preparation is no stream time
    // Models 1 and 2 start their stimulus with the acquisition unless told not to.
    if ((model == 1 || model == 2) && !(active[0x05] & 0x2000)) startStimuli(1);
}

// Finds the register set behind a row position, by slot and channel within the slot. With 2 slots,
// position 3 is slot 1, channel 1, matching the interleaving of startStream.
int Board::slotRegisterIndex(int k) const {
    switch (model) {
    case 3:
    case 4:
    case 6:
    case 8: return registerIndex(k % stream.boards, k / stream.boards);
    case 9: return registerIndex(0, k < 64 ? (k % 2) * 32 + k / 2 : k);
    default: return registerIndex(0, k);
    }
}

// Register 2 lands in steering[0], register 3 in steering[1]. Both stimulus words take bits from
// both registers, so each write rebuilds the two of them.
void Board::steer(int address, int value) {
    steering[address - 2] = value & 0x7F;
    // The stimulus words back from the bits of "Vcmd Steering A" and "B":
    // (register, bit) of each word bit 0..6.
    static constexpr int from[2][7][2] = {
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}},
        {{1, 3}, {0, 4}, {1, 4}, {0, 5}, {1, 5}, {0, 6}, {1, 6}},
    };
    for (int s = 0; s < 2; ++s) {
        int word = 0;
        for (int b = 0; b < 7; ++b)
            if (steering[from[s][b][0]] & (1 << from[s][b][1])) word |= 1 << b;
        // Bit 0 enables the stimulus and the bits above are the channel. With 0x03 in the first
        // register and 0 in the second, word 0 has bits 0 and 2 set, which is 5: stimulus 0 goes
        // to channel 2, and stimulus 1 to none (-1).
        steeredTo[s] = (word & 1) ? word >> 1 : -1;
    }
    headstageDirty = true;
}

// On slotted models the mask picks the slots, 0x05 being slots 0 and 2; the others use slot 0. The
// broadcast channel writes all 128 sets of a slot, and a channel out of range is ignored.
void Board::applyWrite(Bus bus, int boardMask, int channel, int address, int value) {
    const bool slotted = model == 3 || model == 4 || model == 6 || model == 8;
    const unsigned slots = slotted ? unsigned(boardMask) & 0xFF : 1u;
    const bool all = channel == board.broadcastChannel;
    if (!all && (channel < 0 || channel >= 128)) return;
    bool changed = false;
    for (int slot = 0; slot < 8; ++slot) {
        if (!(slots & (1u << slot))) continue;
        for (int h = all ? 0 : channel; h < (all ? 128 : channel + 1); ++h)
            changed |= applyRegister(board.headstage, channelRegs[size_t(registerIndex(slot, h))], bus, address,
                                     value);
    }
    // A write that changes nothing leaves the flag alone, which spares a refresh and keeps a still
    // row still.
    if (changed) headstageDirty = true;
}

// Needs the new stream in place. If the slot count and period are those of the last run, the cells
// are kept with their state; otherwise they are built anew.
void Board::prepareCells() {
    const int n = stream.nslots;
    row.assign(size_t(n), 0);
    // The stimulus a channel follows unless its own register selects another.
    followed = model == 3 || model == 6 || model == 8 ? 7 : 0;
    cellRegs.resize(size_t(n));
    for (int k = 0; k < n; ++k) cellRegs[size_t(k)] = slotRegisterIndex(k);
    if (id.ramp) return;
    // Rows skipped while the cells were still must be stepped before the old cells settle further
    // or are dropped.
    flushStillRows();
    rowStill = false;
    if (n == cellSlots && stream.period == cellPeriod) {
        // Between acquisitions the headstage went on clamping the cells at the hold,
        // under the settings written meanwhile.
        if (headstageDirty) refreshHeadstages();
        // Idle time runs at the virtual speed too: 2 s of waiting at 50 % settles the cells by 1
        // s.
        const double idle = std::chrono::duration<double>(Clock::now() - idleSince).count() * speed;
        for (auto& cell : cells) cell.settle(idle, holdVolts(followed));
        return;
    }
    cells.clear();
    cells.reserve(size_t(n));
    for (int k = 0; k < n; ++k) {
        const int channel = stream.slotChannel[size_t(k)];
        // The seed depends on channel and serial alone, so the noise repeats from run to run but
        // differs between channels and boards.
        uint64_t seed = 0x9E3779B97F4A7C15ull * uint64_t(channel + 1);
        for (char c : id.serial) seed = (seed ^ uint8_t(c)) * 0x100000001B3ull;
        cells.emplace_back(channelCell(id.cell, channel), seed);
        cells.back().setSamplePeriod(stream.period);
    }
    // The vectors need their full size before refreshHeadstages, which writes them by index.
    feedback.assign(size_t(n), 500e6);
    inputVolts.assign(size_t(n), 0.0);
    loopback.assign(size_t(n), false);
    commandScale.assign(size_t(n), 1.0);
    follows.assign(size_t(n), followed);
    cellSlots = n;
    cellPeriod = stream.period;
    refreshHeadstages();
    // A new cell starts at rest; bring it to the holding level first.
    const double hold = holdVolts(followed);
    if (hold != 0 || id.cell.vj != 0) {
        // Covers 0.1 s of cell time, about 2000 steps at 50 us. The cap of 50000 takes over for
        // periods below 2 us.
        const int steps = int(std::min(0.1 / stream.period, 50000.0));
        for (int i = 0; i < steps; ++i)
            for (auto& cell : cells) cell.step(hold);
    }
}

// Hands the cells the steps that computeRow left out. It must run before anything else steps the
// cells or changes their settings, or they would lag behind the stream.
void Board::flushStillRows() {
    if (stillRows > 0)
        for (auto& cell : cells) cell.stepStill(stillRows);
    stillRows = 0;
}

void Board::refreshHeadstages() {
    // The owed rows belong to the old settings, so they are stepped before the new ones are
    // applied.
    flushStillRows();
    rowStill = false;
    headstageDirty = false;
    for (size_t k = 0; k < cells.size(); ++k) {
        const ChannelRegisters& regs = channelRegs[size_t(cellRegs[k])];
        const int channel = stream.slotChannel[k];
        if (board.headstage.voltageInput) {
            // The input potential through the stages: the stimulus steered to the
            // channel (0 V when none is), plus the input's own offset.
            const int source = sourceIndexOf(board.headstage, regs);
            feedback[k] = stageGain(board.headstage, regs);
            loopback[k] = source == 1;
            inputVolts[k] = 2e-3 * sim::inputOffset(channel, source, 0, 0) / 10e-12;
            // If both stimuli are steered to one channel, stimulus 0 wins; -1 means none.
            follows[k] = steeredTo[0] == channel ? 0 : steeredTo[1] == channel ? 1 : -1;
            continue;
        }
        const sim::HeadstageSettings hs = headstageOf(board.headstage, regs, channel);
        cells[k].setHeadstage(hs);
        // Current clamp measures volts, amplified and of inverted polarity, under a current command.
        feedback[k] = hs.vclamp ? hs.feedback_ohm : -board.headstage.iclampGain;
        commandScale[k] = hs.vclamp ? 1.0 : board.headstage.ampsPerCommandVolt;
        const int selected = channelRegs[size_t(cellRegs[k])].stimulus;
        follows[k] = selected >= 0 ? selected : followed;
    }
}

// Starts at the next row computed, with the programs as they stand. The players take the sample
// period from the stream, so it must be set up first.
void Board::startStimuli(uint16_t mask) {
    for (int n = 0; n < 16; ++n)
        if (mask & (1u << n)) players[n].start(programs[n], board.dac, stream.period);
}

// Only notes the row; computeRow does the start when it gets there. A second start before that row
// replaces the first.
void Board::startStimuliAt(uint16_t mask, uint64_t row) {
    for (int n = 0; n < 16; ++n)
        if (mask & (1u << n)) startRow[n] = row;
    rowStarts = uint16_t(rowStarts | mask);
}

// Also withdraws starts that still wait for a frame or a row, which would otherwise fire after the
// stop.
void Board::stopStimuli(uint16_t mask) {
    pendingMask = uint16_t(pendingMask & ~mask);
    rowStarts = uint16_t(rowStarts & ~mask);
    for (int n = 0; n < 16; ++n)
        if (mask & (1u << n)) players[n].stop();
}

// Must be called once per row and in order, because players and cells advance by one step each
// time. On a ramp board neither is used: row 5 of channel 2 gives 2005.
void Board::computeRow(uint64_t sample) {
    const size_t n = row.size();
    if (id.ramp) {
        for (size_t k = 0; k < n; ++k)
            row[k] = uint16_t((sample + uint64_t(stream.slotChannel[k]) * 1000) & 0x7FFF);
        return;
    }
    if (headstageDirty) refreshHeadstages();
    if (rowStarts) {
        // The test is >= so that a start whose row has already passed still takes effect at the
        // next one.
        for (int n = 0; n < 16; ++n)
            if ((rowStarts & (1u << n)) && sample >= startRow[n]) {
                players[n].start(programs[n], board.dac, stream.period);
                rowStarts = uint16_t(rowStarts & ~(1u << n));
            }
    }
    double command[16];
    // All 16 players advance, followed or not, so each keeps its timing when a channel is switched
    // to it later.
    for (int s = 0; s < 16; ++s) command[s] = players[s].playing() ? players[s].next(holdVolts(s)) : holdVolts(s);
    // A noiseless rig (noise=0) leaves out the ADC's noise too.
    const double lsb = id.cell.noise_rms > 0 ? board.adc.voltsPerCount() : 0.0;
    if (board.headstage.voltageInput) {
        // The head reads the stimulus steered to the channel (0 V when none is);
        // the loopback source that stimulus, or stimulus 0, divided by 100.
        for (size_t k = 0; k < n; ++k) {
            const double head = follows[k] >= 0 ? command[follows[k]] : 0.0;
            // In loopback a 1 V command reads as 0.01 V; a channel with no stimulus steered to it
            // falls back to stimulus 0 there.
            const double input = (loopback[k] ? command[std::max(follows[k], 0)] * 0.01 : head) + inputVolts[k];
            row[k] = board.adc.word(input * feedback[k] + lsb * adcNoise());
        }
        return;
    }
    if (lsb == 0) {
        // No dither to draw: nothing else reads it.
        if (rowStill && std::memcmp(command, rowCommand, sizeof command) == 0) {
            ++stillRows;
            return;
        }
        flushStillRows();
        bool still = true;
        for (size_t k = 0; k < n; ++k) {
            const double in = command[follows[k]] * commandScale[k];
            row[k] = board.adc.word(cells[k].step(in) * feedback[k]);
            still = still && cells[k].stillAt(in);
        }
        // One cell that still moves is enough to have the next row computed in full.
        rowStill = still;
        std::memcpy(rowCommand, command, sizeof command);
        return;
    }
    for (size_t k = 0; k < n; ++k)
        row[k] = board.adc.word(cells[k].step(command[follows[k]] * commandScale[k]) * feedback[k] + lsb * adcNoise());
}

// dither must not be zero: shifts and xors would leave it there, and every draw would be -1. All
// channels draw from this one state in turn.
double Board::adcNoise() {
    // xorshift64*; the two halves of a draw make a triangular value in (-1, 1).
    dither ^= dither >> 12;
    dither ^= dither << 25;
    dither ^= dither >> 27;
    const uint64_t r = dither * 0x2545F4914F6CDD1Dull;
    return (double(uint32_t(r)) + double(uint32_t(r >> 32))) * (1.0 / 4294967296.0) - 1.0;
}

void Board::stopStream() {
    // A second stop must not move idleSince, or the cells would settle for too short a time at the
    // next start.
    if (stream.running) idleSince = Clock::now();
    stream.running = false;
    clockChanged.notify_all();
}

// One turbo slot, for example, has 2 channels and 3072 rows, which with the header makes 3 + 6144
// = 6147 words.
uint64_t Board::wordsPerFrame() const {
    return (stream.header ? HEADER_WORDS : 0) + uint64_t(stream.nslots) * stream.samplesPerSlot;
}

// A row begun counts as a whole one, since generate computes it at its first word. With 16 slots
// and a header, 20 words into a frame are 17 samples, so 2 rows; a position inside the header adds
// none. The stream must have slots, or the division fails.
uint64_t Board::rowsThrough(uint64_t words) const {
    const uint64_t f = wordsPerFrame();
    const uint64_t h = stream.header ? HEADER_WORDS : 0;
    const uint64_t frames = words / f, rest = words % f;
    const uint64_t n = uint64_t(stream.nslots);
    return frames * stream.samplesPerSlot + (rest > h ? (rest - h + n - 1) / n : 0);
}

uint64_t Board::rowsEmitted() const { return rowsThrough(stream.frameIndex * wordsPerFrame() + stream.framePos); }

// Rows converted by the virtual clock: 10 ms at a 50 us period are 200 rows at normal speed and
// 400 at double. A stream that waits for its trigger has none.
uint64_t Board::rowsAvailable(Clock::time_point now) const {
    if (!stream.running || stream.waitTrigger) return 0;
    const double elapsed = std::chrono::duration<double>(now - stream.t0).count();
    return std::min(uint64_t(std::max(0.0, elapsed * speed / stream.period)), clockLimit());
}

// The row the clock may not pass, UINT64_MAX for no limit. When paced, it is the rows read plus
// what fits the FIFO: 3200 bytes hold 100 rows of 16 slots. readingTo raises it so that a read
// larger than the FIFO can complete.
uint64_t Board::clockLimit() const {
    uint64_t limit = holdRow;
    // A read that waits drains the FIFO as its rows come.
    if (paced && stream.nslots > 0)
        limit = std::min(limit, std::max(rowsEmitted() + fifoBytes / (uint64_t(stream.nslots) * 2), readingTo));
    return limit;
}

// Moves t0 so that time spent beyond the limit is forgotten. When the limit rises, the clock goes
// on from there instead of jumping ahead. It must therefore run before a change to the hold, pace
// or speed.
void Board::holdClock(Clock::time_point now) {
    if (!stream.running || stream.waitTrigger) return;
    const uint64_t limit = clockLimit();
    if (limit == UINT64_MAX) return;
    const double elapsed = std::chrono::duration<double>(now - stream.t0).count();
    if (elapsed * speed / stream.period < double(limit) + 1) return;
    // Half a row past the limit: the clock's row stays the limit's, rounding aside.
    stream.t0 = now - std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>((double(limit) + 0.5) * stream.period / speed));
}

void Board::checkFifo(Clock::time_point now) {
    holdClock(now);
    if (paced) return;  // its clock held before the FIFO could overflow
    const uint64_t available = rowsAvailable(now), emitted = rowsEmitted();
    // The flag sticks after the FIFO has been drained; trigger 0x42 bit 15, a new start or the
    // test control clears it. A sample takes 2 bytes.
    if (available > emitted && (available - emitted) * uint64_t(stream.nslots) * 2 > fifoBytes) overflow = true;
}

// out needs room for two bytes per word. The position in the frame and the row buffer outlive the
// call, so a read may stop anywhere and the next one goes on from there.
void Board::generate(unsigned char* out, uint64_t words) {
    const uint64_t f = wordsPerFrame();
    const uint64_t h = stream.header ? HEADER_WORDS : 0;
    const uint64_t n = uint64_t(stream.nslots);
    while (words > 0) {
        if (stream.framePos < h) {
            uint16_t word = 0;
            if (stream.framePos == 0) {
                // Taking the pending mask here both marks the frame and starts the stimuli before
                // its first row is computed. Clearing it keeps the mark to one frame.
                word = pendingMask;
                pendingMask = 0;
                startStimuli(word);
            } else if (stream.framePos == 1 && (model == 3 || model == 4)) {
                word = overflow ? 1 : 0;
            }
            put(out, word);
            --words;
            ++stream.framePos;
        } else {
            const uint64_t j = stream.framePos - h;
            const uint64_t slot = j % n;
            // A read that resumes inside a row finds slot above 0 and uses the words already
            // computed; computing again would advance the cells twice.
            if (slot == 0) computeRow(stream.frameIndex * stream.samplesPerSlot + j / n);
            // The rest of the row (a frame ends with a row), as far as the read goes.
            const uint64_t take = std::min(words, n - slot);
            const uint16_t* from = row.data() + slot;
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(out, from, take * 2);
                out += take * 2;
            } else {
                for (uint64_t k = 0; k < take; ++k) put(out, from[k]);
            }
            words -= take;
            stream.framePos += take;
        }
        if (stream.framePos == f) {
            stream.framePos = 0;
            ++stream.frameIndex;
        }
    }
}

// Returns the bytes delivered or -1. It blocks until the clock has reached the last row needed,
// with the lock released while it waits.
long Board::readPipe(int ep, int blockSize, unsigned char* data, long length) {
    std::unique_lock<std::mutex> lock(m);
    // The monitor block needs no running stream, so it is answered before the stream checks.
    if (ep == 0xA1 && model == 2 && data && length == 32 && blockSize == 2) {
        for (int w = 0; w < 16; ++w) {
            data[2 * w] = uint8_t(monitorBlock[w] & 0xFF);
            data[2 * w + 1] = uint8_t(monitorBlock[w] >> 8);
        }
        return 32;
    }
    if (ep != 0xA0 || length < 0 || (length > 0 && !data) || blockSize <= 0 || length % blockSize || length % 2)
        return -1;
    if (!stream.running || stream.waitTrigger || stream.nslots <= 0) return -1;
    log("read 0xa0 " + std::to_string(length) + " bytes block " + std::to_string(blockSize));
    // The fault counters are used up only by well-formed reads of a running stream.
    if (failReads > 0) {
        --failReads;
        return -1;
    }
    uint64_t words = uint64_t(length) / 2;
    if (shortReads > 0) {
        --shortReads;
        // A read of 1024 bytes delivers 512.
        words /= 2;
    }
    // Once the allowed words are out, a finite stream returns 0 bytes and not an error.
    if (stream.finite) words = std::min(words, stream.wordsLeft);
    const uint64_t target = rowsThrough(stream.frameIndex * wordsPerFrame() + stream.framePos + words);
    // Lifts the paced limit for this read. It goes back to 0 on both ways out of the loop, or the
    // limit would stay raised.
    readingTo = target;
    // The clock is read afresh on each pass, because a stop, a new speed or a hold can come in
    // while the lock is released.
    for (;;) {
        const Clock::time_point now = Clock::now();
        checkFifo(now);
        if (!stream.running) {
            readingTo = 0;
            return -1;
        }
        const uint64_t available = rowsAvailable(now);
        if (available >= target) break;
        if (available >= clockLimit()) {
            // Held short of the rows it needs (the FIFO's pace never holds a
            // waiting read): only a change of the hold moves the clock on.
            clockChanged.wait_for(lock, std::chrono::milliseconds(50));
            continue;
        }
        // 1000 missing rows at 50 us are 50 ms, which is also the longest single sleep, so changes
        // are noticed soon even on a long wait.
        const double wait = double(target - available) * stream.period / speed;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.05)));
        lock.lock();
    }
    readingTo = 0;
    // The samples are computed here, on the reader's thread; a real board
    // produces them in hardware and hands them over far faster than it makes
    // them. Computing them more slowly than their own duration (a large board
    // on a busy machine) holds the clock back by the excess, so that the
    // FIFO fills only while nobody reads it.
    const Clock::time_point computing = Clock::now();
    const uint64_t rowsBefore = rowsEmitted();
    generate(data, words);
    const auto spent = Clock::now() - computing;
    const auto produced = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(rowsEmitted() - rowsBefore) * stream.period / speed));
    // If 100 rows of 50 us, together 5 ms, took 8 ms to compute, the clock is set back by 3 ms.
    if (spent > produced) stream.t0 += spent - produced;
    if (stream.finite) stream.wordsLeft -= words;
    return long(words * 2);
}

// ---- Test controls ----------------------------------------------------------------------

std::string Board::journalText() {
    std::lock_guard<std::mutex> lock(m);
    std::string text;
    for (const std::string& line : journal) text += line + "\n";
    return text;
}

void Board::clearJournal() {
    std::lock_guard<std::mutex> lock(m);
    journal.clear();
    journal.shrink_to_fit();
}

// Returns false and changes nothing for an unknown name, and also for a speed or FIFO size that is
// not above zero.
bool Board::set(const std::string& name, double value) {
    std::lock_guard<std::mutex> lock(m);
    if (name == "fail_open") failOpen = value != 0;
    else if (name == "fail_configure") failConfigure = value != 0;
    else if (name == "short_read") shortReads = int(value);
    else if (name == "fail_read") failReads = int(value);
    else if (name == "fail_read_after_stim_write") {
        failReadsArmed = int(value);
        // Arming again forgets earlier stimulus starts, so a new one has to come first.
        armedStimStarted = false;
    }
    else if (name == "monitor_raw") monitorRaw = value < 0 ? -1 : int(value) & 0xFFFF;
    else if (name == "overflow") overflow = value != 0;
    else if (name == "speed" && value > 0) {
        // The clock goes on from the row it has reached, at the new pace.
        const auto now = Clock::now();
        holdClock(now);
        // After 4 s at 100 %, a change to 200 % puts t0 2 s back: twice the speed over half the
        // time is the same row.
        const double seconds = std::chrono::duration<double>(now - stream.t0).count() * speed;  // at 100 %
        speed = value / 100.0;
        if (stream.running && !stream.waitTrigger)
            stream.t0 = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / speed));
    }
    else if (name == "fifo_bytes" && value > 0) fifoBytes = uint64_t(value);
    else if (name == "paced") {
        // Must come before the change, or time spent held would turn into rows as soon as the
        // limit is gone.
        holdClock(Clock::now());
        paced = value != 0;
    } else if (name == "hold_row") {
        holdClock(Clock::now());
        holdRow = value < 0 ? UINT64_MAX : uint64_t(value);
    }
    else if (name == "trigger") {
        // The flag stays set, so later streams that wait for a trigger start at once until it is
        // set to 0.
        triggerArrived = value != 0;
        if (triggerArrived && stream.waitTrigger) {
            stream.waitTrigger = false;
            stream.t0 = Clock::now();
        }
    } else return false;
    // A read held at its limit wakes and checks the new settings right away.
    clockChanged.notify_all();
    return true;
}

double Board::get(const std::string& name) {
    std::lock_guard<std::mutex> lock(m);
    if (name == "open") return isOpen;
    if (name == "configured") return configured;
    if (name == "streaming") return stream.running;
    if (name == "stream_rows") {
        // Without this the clock could lie beyond its limit, and the time over it would count once
        // the limit rises.
        holdClock(Clock::now());
        return double(rowsAvailable(Clock::now()));
    }
    if (name.rfind("wire_in:", 0) == 0) {
        // Base 0 accepts decimal and hexadecimal: "wire_in:22" and "wire_in:0x16" are the same
        // endpoint.
        const long ep = std::strtol(name.c_str() + 8, nullptr, 0);
        return ep >= 0 && ep < 32 ? double(active[ep]) : -1;
    }
    for (const char* kind : {"reg:", "i2c:", "i2cio:"}) {
        if (name.rfind(kind, 0) == 0) {
            // The whole name is the key registerWrite stored, so address and channel must be given
            // in plain decimal.
            auto it = registers.find(name);
            return it == registers.end() ? -1 : it->second;
        }
    }
    return -1;
}

}  // namespace pelmora::frontpanel

// The FrontPanel C functions over the simulated boards, and the test controls.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "frontpanel_api.h"
#include "frontpanel_sim.h"
#include "sim_config.h"

using pelmora::frontpanel::Board;
using pelmora::frontpanel::BoardIdentity;

// A handle holds at most one board, and a non-null pointer means this handle opened it. The shared
// pointer keeps that board alive even after a reload has dropped it from the Bus's list.
struct okFrontPanelDevice {
    std::shared_ptr<Board> board;  // the open board, or none
};

struct okPLL22150Config {
    int p = 0, q = 0;
    int source[6] = {};
    bool enable[6] = {};
};

namespace {

// The boards of this process, built from the configuration on first use.
class Bus {
public:
    static Bus& instance() {
        static Bus bus;
        return bus;
    }

    // Returns a copy of the list, so callers walk it without the lock and the boards in it outlive
    // a reload that happens meanwhile.
    std::vector<std::shared_ptr<Board>> boards() {
        std::lock_guard<std::mutex> lock(m);
        if (!loaded) loadLocked();
        return list;
    }

    std::shared_ptr<Board> find(const char* serial) {
        if (!serial) return nullptr;
        for (auto& board : boards())
            if (board->identity().serial == serial) return board;
        return nullptr;
    }

    // Builds new Board objects even for unchanged serials: a handle opened earlier keeps its old
    // board, while find() now returns the new one.
    int reload() {
        std::lock_guard<std::mutex> lock(m);
        loadLocked();
        return error.empty() ? 0 : -1;
    }

    std::string lastError() {
        std::lock_guard<std::mutex> lock(m);
        return error;
    }

    // fork(): the list's lock, then every board's, held across the fork.
    void lockForFork() {
        // The list's lock comes first, so no reload can build or drop boards while the board locks
        // are being collected; unlockAfterFork releases in the reverse order.
        m.lock();
        Board::lockAllForFork();
    }
    void unlockAfterFork() {
        Board::unlockAllAfterFork();
        m.unlock();
    }

private:
    // The caller must hold m, which is not recursive. Setting loaded before the attempt means a
    // bad configuration is tried and reported once, not at every boards() call; only reload()
    // tries again.
    void loadLocked() {
        loaded = true;
        list.clear();
        error.clear();
        try {
            // fromConfig builds its own vector, so an exception leaves the list empty and never
            // half filled.
            list = fromConfig(pelmora::sim::loadSimConfig());
        } catch (const std::exception& e) {
            error = e.what();
            std::fprintf(stderr, "FPGA boards: %s\n", error.c_str());
        }
    }

    // Base 0 lets strtol take decimal, hexadecimal and octal, so 129 and 0x81 give the same byte
    // and 010 gives 8.
    static int byteField(const pelmora::sim::SimDevice& d, const char* key, const std::string& where) {
        auto it = d.fields.find(key);
        if (it == d.fields.end()) throw std::runtime_error(where + "missing " + key + "=");
        char* end = nullptr;
        const long v = std::strtol(it->second.c_str(), &end, 0);
        // An empty value needs its own test, because strtol returns 0 for it with end on the
        // terminator. An overflowing number comes back as LONG_MAX or LONG_MIN, which the range
        // refuses.
        if (it->second.empty() || *end || v < 0 || v > 255)
            throw std::runtime_error(where + key + " must be a number from 0 to 255, got '" + it->second + "'");
        return int(v);
    }

    // Without a configuration file the process gets one default board. With a file it gets one for
    // each fpga device, in file order, and the first bad entry throws and so discards them all.
    static std::vector<std::shared_ptr<Board>> fromConfig(const pelmora::sim::SimConfig& config) {
        std::vector<std::shared_ptr<Board>> out;
        if (!config.from_file) {
            out.push_back(std::make_shared<Board>(BoardIdentity{"KP16000001", 3, 1}));
            return out;
        }
        const char* file = std::getenv("PELMORA_SIM_CONFIG");
        static const std::set<std::string> known = {"serial", "type", "flags", "signal"};
        std::set<std::string> serials;
        for (const auto& d : config.devices) {
            if (d.family != "fpga") continue;
            const std::string where = std::string(file ? file : "") + ":" + std::to_string(d.line) + ": ";
            for (const auto& [key, value] : d.fields)
                if (!known.count(key)) throw std::runtime_error(where + "unknown key '" + key + "'");
            auto serial = d.fields.find("serial");
            if (serial == d.fields.end() || serial->second.empty() || serial->second.size() >= FRONTPANEL_TEXT_SIZE)
                throw std::runtime_error(where + "serial= must have 1 to 31 characters");
            // find() returns the first match, so a second board with the same serial could never
            // be opened.
            if (!serials.insert(serial->second).second)
                throw std::runtime_error(where + "serial " + serial->second + " listed twice");
            BoardIdentity identity{serial->second, byteField(d, "type", where), byteField(d, "flags", where), d.cell};
            if (auto signal = d.fields.find("signal"); signal != d.fields.end()) {
                if (signal->second != "cell" && signal->second != "ramp")
                    throw std::runtime_error(where + "signal= must be cell or ramp, got '" + signal->second + "'");
                identity.ramp = signal->second == "ramp";
            }
            out.push_back(std::make_shared<Board>(identity));
        }
        return out;
    }

    std::mutex m;
    bool loaded = false;
    std::vector<std::shared_ptr<Board>> list;
    std::string error;
};

// Writes at most FRONTPANEL_TEXT_SIZE bytes with the terminator, so the caller's buffer must be
// that large; longer text is cut, and a null buffer is left alone.
void copyText(char* buf, const std::string& text) {
    if (!buf) return;
    const size_t n = std::min(text.size(), size_t(FRONTPANEL_TEXT_SIZE - 1));
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// A child made by fork() has the boards as they stood, whole: no thread of the
// parent was inside one. A board the parent holds open is open in the child's
// copy too, so the child cannot open it, as a second opening in the parent
// cannot (and as a board owned by another process refuses); any other board
// it opens as its own. No lock here is held while another is waited for,
// whatever runs before or after these handlers.
void lockBoardsForFork() { Bus::instance().lockForFork(); }
void unlockBoardsAfterFork() { Bus::instance().unlockAfterFork(); }
// The initializer runs for its side effect: it registers the handlers during static
// initialization. The unlocking handler is given twice, since both the parent and the child come
// out of fork() with the locks held.
[[maybe_unused]] const int fork_handlers =
    ::pthread_atfork(lockBoardsForFork, unlockBoardsAfterFork, unlockBoardsAfterFork);

Board* boardOf(okFrontPanel_HANDLE h) { return h ? h->board.get() : nullptr; }

bool wireInEndpoint(int ep) { return ep >= 0x00 && ep <= 0x1F; }

}  // namespace

extern "C" {

okFrontPanel_HANDLE okUsbFrontPanel_Construct(void) { return new okFrontPanelDevice; }

// Closing comes before the delete, because dropping the handle's reference would leave the board
// open while the Bus's list still shares it.
void okUsbFrontPanel_Destruct(okFrontPanel_HANDLE h) {
    if (!h) return;
    if (h->board) h->board->close();
    delete h;
}

int okUsbFrontPanel_GetDeviceCount(okFrontPanel_HANDLE h) {
    return h ? int(Bus::instance().boards().size()) : 0;
}

void okUsbFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE h, int num, char* buf) {
    const auto boards = Bus::instance().boards();
    copyText(buf, h && num >= 0 && size_t(num) < boards.size() ? boards[size_t(num)]->identity().serial : "");
}

// Whatever the handle held is closed first, so it can reopen the same serial, and a failed call
// leaves it with no board.
int okUsbFrontPanel_OpenBySerial(okFrontPanel_HANDLE h, const char* serial) {
    if (!h) return -1;
    if (h->board) {
        h->board->close();
        h->board.reset();
    }
    std::shared_ptr<Board> board = Bus::instance().find(serial);
    if (!board || !board->open()) return -1;
    h->board = board;
    return 0;
}

void okUsbFrontPanel_GetSerialNumber(okFrontPanel_HANDLE h, char* buf) {
    copyText(buf, boardOf(h) ? boardOf(h)->identity().serial : "");
}

// The text is the type byte followed by the flags byte, cut at the first zero: type 3 with flags 1
// gives two characters, type 3 with flags 0 gives one.
void okUsbFrontPanel_GetDeviceID(okFrontPanel_HANDLE h, char* buf) {
    std::string id;
    if (Board* b = boardOf(h)) {
        id.push_back(char(b->identity().type));
        id.push_back(char(b->identity().flags));
        const size_t zero = id.find('\0');
        if (zero != std::string::npos) id.resize(zero);
    }
    copyText(buf, id);
}

int okUsbFrontPanel_ResetFPGA(okFrontPanel_HANDLE h) {
    Board* b = boardOf(h);
    if (!b) return -1;
    b->resetFpga();
    return 0;
}

int okUsbFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE h, const char* path) {
    Board* b = boardOf(h);
    return b && path ? b->configure(path) : -1;
}

okPLL22150_HANDLE okPLL22150_Construct(void) { return new okPLL22150Config; }
void okPLL22150_Destruct(okPLL22150_HANDLE pll) { delete pll; }

// Returns 1 when the values are taken and 0 when refused, unlike the 0 and -1 of the board calls.
// Both are checked before either is stored, so a refusal keeps the previous pair.
int okPLL22150_SetVCOParameters(okPLL22150_HANDLE pll, int p, int q) {
    if (!pll || p < 8 || p > 2055 || q < 2 || q > 129) return 0;
    pll->p = p;
    pll->q = q;
    return 1;
}

void okPLL22150_SetOutputSource(okPLL22150_HANDLE pll, int output, int source) {
    if (pll && output >= 0 && output < 6) pll->source[output] = source;
}

void okPLL22150_SetOutputEnable(okPLL22150_HANDLE pll, int output, int enable) {
    if (pll && output >= 0 && output < 6) pll->enable[output] = enable != 0;
}

int okUsbFrontPanel_GetPLL22150Configuration(okFrontPanel_HANDLE h, okPLL22150_HANDLE pll) {
    if (!boardOf(h) || !pll) return -1;
    *pll = okPLL22150Config{};
    return 0;
}

int okUsbFrontPanel_SetPLL22150Configuration(okFrontPanel_HANDLE h, okPLL22150_HANDLE pll) {
    Board* b = boardOf(h);
    if (!b || !pll) return -1;
    b->programPll(pll->p, pll->q, pll->source[0], pll->enable[0]);
    return 0;
}

int okUsbFrontPanel_SetWireInValue(okFrontPanel_HANDLE h, int ep, unsigned int val, unsigned int mask) {
    Board* b = boardOf(h);
    if (!b || !wireInEndpoint(ep)) return -1;
    b->setWireIn(ep, val, mask);
    return 0;
}

void okUsbFrontPanel_UpdateWireIns(okFrontPanel_HANDLE h) {
    if (Board* b = boardOf(h)) b->updateWireIns();
}

void okUsbFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE h) {
    if (Board* b = boardOf(h)) b->updateWireOuts();
}

// 0 also stands for a missing board or an endpoint outside 0x20 to 0x3F, so a caller cannot tell
// these from a wire that reads 0.
unsigned int okUsbFrontPanel_GetWireOutValue(okFrontPanel_HANDLE h, int ep) {
    Board* b = boardOf(h);
    return b && ep >= 0x20 && ep <= 0x3F ? b->wireOut(ep) : 0;
}

int okUsbFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE h, int ep, int bit) {
    Board* b = boardOf(h);
    if (!b || ep < 0x40 || ep > 0x5F || bit < 0 || bit > 31) return -1;
    return b->trigger(ep, bit);
}

void okUsbFrontPanel_UpdateTriggerOuts(okFrontPanel_HANDLE) {}

long okUsbFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE h, int ep, long length, unsigned char* data) {
    Board* b = boardOf(h);
    return b && ep >= 0x80 && ep <= 0x9F ? b->writePipe(ep, 0, data, length) : -1;
}

// A block size of 0 is what the plain pipe write passes to writePipe, so this call refuses it and
// negative sizes.
long okUsbFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE h, int ep, int blockSize, long length,
                                        unsigned char* data) {
    Board* b = boardOf(h);
    return b && ep >= 0x80 && ep <= 0x9F && blockSize > 0 ? b->writePipe(ep, blockSize, data, length) : -1;
}

long okUsbFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE h, int ep, long length, unsigned char* data) {
    Board* b = boardOf(h);
    return b ? b->readPipe(ep, 2, data, length) : -1;
}

long okUsbFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE h, int ep, int blockSize, long length,
                                          unsigned char* data) {
    Board* b = boardOf(h);
    return b ? b->readPipe(ep, blockSize, data, length) : -1;
}

// ---- Test controls ----------------------------------------------------------------------

int pelmoraSim_Reload(void) { return Bus::instance().reload(); }

// The thread's own copy keeps the returned pointer valid after the lock is released, until the
// same thread calls again.
const char* pelmoraSim_LastError(void) {
    static thread_local std::string text;
    text = Bus::instance().lastError();
    return text.c_str();
}

// Returns the size the whole journal needs with its terminator, however little was copied: for the
// text abc it returns 4, and a buffer of 3 gets ab. An unknown serial looks like an empty journal
// and returns 1.
size_t pelmoraSim_Journal(const char* serial, char* buffer, size_t size) {
    auto board = Bus::instance().find(serial);
    const std::string text = board ? board->journalText() : std::string();
    if (buffer && size > 0) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size() + 1;
}

void pelmoraSim_ClearJournal(const char* serial) {
    if (auto board = Bus::instance().find(serial)) board->clearJournal();
}

int pelmoraSim_Set(const char* serial, const char* name, double value) {
    auto board = Bus::instance().find(serial);
    return board && name && board->set(name, value) ? 0 : -1;
}

// -1 also reports an unknown board or a null name, so it is ambiguous for a setting that can be
// negative.
double pelmoraSim_Get(const char* serial, const char* name) {
    auto board = Bus::instance().find(serial);
    return board && name ? board->get(name) : -1;
}

}  // extern "C"

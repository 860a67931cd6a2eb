// Shared machinery of the automatic procedures.
#include "src/auto_compensation/auto_compensation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>

#include "hardware_call_stop.h"
#include "qdu_errors.h"
#include "qrf_writer.h"

namespace DariduzUVO::autocomp {

// ---- Small helpers ------------------------------------------------------------------

void checkStimulus(const Hardware& hw, int s) {
    // Tests the model's count and both tables, because callers go on to index the tables without a
    // check of their own.
    if (s < 0 || s >= hw.hw_props.nstimuli || static_cast<std::size_t>(s) >= hw.vcmds.size() ||
        static_cast<std::size_t>(s) >= hw.stimulus2chan_map.size())
        QDU_THROW(PELMORA_ERR_INVALID_STIMULUS);
}

// Returns a copy, so callers can loop over the group without holding the map's mutex. Entries that
// are no valid channel are left out, and the result may be empty.
std::vector<int> channelGroup(Hardware& hw, int s) {
    checkStimulus(hw, s);
    std::vector<int> group;
    std::lock_guard<std::mutex> lock(hw.channel_map_mutex);
    for (int c : hw.stimulus2chan_map[static_cast<std::size_t>(s)])
        if (c >= 0 && c < hw.hw_props.nchans && static_cast<std::size_t>(c) < hw.channels.size()) group.push_back(c);
    return group;
}

// A period of 1e-5 with a factor of 4 gives 2.5e-6, and a factor of 0 or less counts as 1. The
// result 0 marks an unusable period; callers test for it or let samplesOf refuse it.
double probeSamplePeriod(const Hardware& hw) {
    const int divisor = hw.sample_rate_factor > 0 ? hw.sample_rate_factor : 1;
    const double p = hw.hw_props.sample_period_min / divisor;
    return std::isfinite(p) && p > 0.0 ? p : 0.0;
}

// Rounds to the nearest sample: 0.03 at a period of 1e-5 is 3000.
int samplesOf(double t, double period) {
    if (!(period > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const double n = t / period + 0.5;
    // Written as a negated range so that NaN fails it too, and tested before the cast, which is
    // undefined for values an int cannot hold.
    if (!(n >= 0.0 && n < 2147483647.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    return static_cast<int>(n);
}

// Builds one sentence, such as: Could not calibrate the offsets of configuration index 2 (name) at
// gain index 1 (label): why. Each bracket is left out when its text is empty or missing.
std::wstring calibrationFailure(const Hardware& hw, const wchar_t* what, int g, const std::wstring& why) {
    // Stops at the array's size as well as at a null character, so an array filled to the end is
    // not read past.
    auto text = [](const wchar_t* chars, std::size_t size) {
        std::size_t n = 0;
        while (n < size && chars[n]) ++n;
        return std::wstring(chars, n);
    };
    std::wstring cause = L"Could not calibrate the " + std::wstring(what) + L" of configuration index " +
                         std::to_wstring(hw.user_config);
    const std::wstring name = text(hw.hw_props.user_config_name, PELMORA_TEXT_SIZE);
    if (!name.empty()) cause += L" (" + name + L")";
    cause += L" at gain index " + std::to_wstring(g);
    if (g >= 0 && std::size_t(g) < hw.gain_labels.size() && !hw.gain_labels[std::size_t(g)].empty())
        cause += L" (" + hw.gain_labels[std::size_t(g)] + L")";
    return cause + L": " + why;
}

// Falls back to the numeric code when no text exists for it.
std::wstring currentFailureText() {
    const wchar_t* text = qdu::error_message_text(qdu::current_exception_code());
    return text ? text : L"error " + std::to_wstring(int(qdu::current_exception_code())) + L".";
}

// The returned 0 means unknown, and callers test for it before dividing or comparing. The scale is
// inversely proportional to the resistance, so half the resistance doubles the range.
double nominalScale(const Hardware& hw, int g) {
    if (g < 0 || static_cast<std::size_t>(g) >= hw.gain_resistances.size()) return 0.0;
    const double r = hw.gain_resistances[static_cast<std::size_t>(g)];
    if (!(r > 0.0)) return 0.0;
    const int bits = hw.hw_props.bits_per_sample;
    // A sample of 12 to 15 bits has coarser counts than one of 16: 12 bits give a factor of 16 and
    // 14 bits one of 4. Other widths are taken as 1.
    const double k = bits >= 12 && bits <= 15 ? static_cast<double>(1 << (16 - bits)) : 1.0;
    return k * 5.0 / 32768.0 / r;
}

double windowed_average(const double* values, int count) {
    if (count < 1 || !values) QDU_THROW(PELMORA_ERR_INTERNAL);
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += values[i];
    return sum / count;
}

// first is compared with the size before the subtraction, which is unsigned and would otherwise
// wrap to a huge number.
double windowed_average(const std::vector<double>& values, int count, std::size_t first) {
    if (count < 1 || first > values.size() || static_cast<std::size_t>(count) > values.size() - first)
        QDU_THROW(PELMORA_ERR_INTERNAL);
    return windowed_average(values.data() + first, count);
}

// Division rounding down, where the language's own rounds towards zero: -7 / 2 gives -4 here and 7
// / 2 gives 3. n must not be 0.
std::int64_t baselineOf(std::int64_t sum, std::int64_t n) {
    std::int64_t q = sum / n;
    if ((sum % n != 0) && ((sum < 0) != (n < 0))) --q;
    return q;
}

// A register counts as present when it has a back end and that back end really does something; a
// null pointer is simply absent.
bool present(IRegister* reg) {
    HWReg* back_end = reg ? reg->getHWReg() : nullptr;
    return back_end && !back_end->isNop();
}

// The coarse and fine registers add up, so their ranges do too. With a coarse range of -100 to
// 100, a fine one of -1 to 1 and a fine step of 0.01, values up to 101.005 pass.
void checkJPInRange(Hardware& hw, double value) {
    IRegisterDouble* coarse = hw.registers.jp.get();
    IRegisterDouble* fine = hw.registers.jp_fine.get();
    double lo = 0.0, hi = 0.0, half_step = 0.0;
    for (IRegisterDouble* r : {coarse, fine}) {
        if (!present(r)) continue;
        lo += r->getMin();
        hi += r->getMax();
        // The last present register decides, which is the fine one when there is one.
        half_step = r->getLsb() / 2;
    }
    // The negated form refuses NaN as well. With neither register present both limits are 0 and
    // just the value 0 passes.
    if (!(value >= lo - half_step && value <= hi + half_step)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

namespace {
// Null means that settle really waits. It is atomic because settle may read it on one thread while
// another sets it.
std::atomic<SleepFunction> sleep_override{nullptr};
}

// Waits at least the given time, unless stopIfClosing ends the wait by throwing. It is asked once
// before waiting and again after each slice.
void settle(int milliseconds) {
    stopIfClosing();
    if (SleepFunction f = sleep_override.load()) {
        f(milliseconds);
        // The replacement receives the whole time in one call, so closing is looked at once more
        // after it.
        stopIfClosing();
        return;
    }
    // In slices, so that an amplifier being closed does not wait it out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The steady clock is not moved by changes of the system time. A wait of 120 ms takes slices
    // of about 50, 50 and 20 ms; zero or less skips the loop.
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        const std::chrono::steady_clock::duration slice = std::chrono::milliseconds(50);
        std::this_thread::sleep_for(std::min(end - now, slice));
        stopIfClosing();
    }
}

void setSleepForTesting(SleepFunction sleep) { sleep_override.store(sleep); }

// Gives the vector the probe writes a channel's response into: the channel's own, or the one of
// the chosen step when the target was built with a step. It refers to the caller's storage, which
// has to outlive the probe and be sized beforehand.
std::vector<double>& ProbeTarget::at(int channel) {
    const auto c = static_cast<std::size_t>(channel);
    if (per_channel_) {
        if (c >= per_channel_->size()) QDU_THROW(PELMORA_ERR_INTERNAL);
        return (*per_channel_)[c];
    }
    if (c >= per_step_->size() || step_ < 0 || static_cast<std::size_t>(step_) >= (*per_step_)[c].size())
        QDU_THROW(PELMORA_ERR_INTERNAL);
    return (*per_step_)[c][static_cast<std::size_t>(step_)];
}

// The lock is held for the swap alone; the old values leave with the parameter after the lock is
// released.
void setArtifactTemplate(AcquisitionChannel& channel, std::vector<double> values) {
    std::lock_guard<std::mutex> lock(*channel.mutex);
    channel.artifactTemplate.swap(values);
}

// The copy is made under the lock, so it cannot mix two templates.
std::vector<double> artifactTemplate(AcquisitionChannel& channel) {
    std::lock_guard<std::mutex> lock(*channel.mutex);
    return channel.artifactTemplate;
}

// The kernel has a mutex of its own, separate from the one of the template.
std::vector<double> filterKernel(AcquisitionChannel& channel) {
    std::lock_guard<std::mutex> lock(*channel.filterMutex);
    return channel.kernel;
}

// ---- Debug capture -------------------------------------------------------------------

namespace {

// A capture file created without following a symbolic link at its name.
class NoFollowFile final : public qrf_file {
public:
    // Gives null on any failure instead of throwing, because a missing debug capture must not stop
    // a probe.
    static std::unique_ptr<NoFollowFile> create(const std::string& path) {
        // Opened without truncation on purpose: at this point another process may still be writing
        // the file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        // The other unit of a pair may be writing a capture of the same name:
        // the file is emptied only under its lock, and a held file is left alone.
        struct flock lock {};
        // Start and length are left at zero, which locks the whole file.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        struct stat st;
        // The order matters: first a regular file, then the lock, then the emptying. The lock
        // request does not wait, and the lock goes away when the descriptor is closed.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_OFD_SETLK, &lock) != 0 ||
            ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<NoFollowFile>(new NoFollowFile(fd));
    }
    ~NoFollowFile() override { ::close(fd_); }

    // The position moves on after a complete write only, so a failed one leaves it where it was.
    bool write(const void* data, std::size_t n) override {
        if (!write_at(position_, data, n)) return false;
        position_ += n;
        return true;
    }
    // Writes at a given place without touching position_, so earlier parts of the file can be
    // filled in later.
    bool write_at(std::uint64_t position, const void* data, std::size_t n) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        auto at = static_cast<off_t>(position);
        while (n > 0) {
            const ssize_t done = ::pwrite(fd_, p, n, at);
            // An interrupted call is repeated and a partial write continues with the rest. A
            // result of 0 counts as failure, since repeating it might go on for ever.
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return false;
            p += done;
            n -= static_cast<std::size_t>(done);
            at += done;
        }
        return true;
    }
    // The descriptor is open for writing only, so reading back is refused.
    bool read_at(std::uint64_t, void*, std::size_t) override { return false; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() override {
        struct stat st;
        return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    bool flush() override { return ::fsync(fd_) == 0; }

private:
    explicit NoFollowFile(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t position_ = 0;
};

// The answer holds for the moment of asking; code that writes to the stream has to take the lock
// and look again.
bool tracing() {
    std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex_ref());
    return qdu::current_trace_stream() != nullptr;
}

// The debug capture of one probe, open only while tracing and when it could be created.
class DebugCapture {
public:
    // Each early return leaves writer null, which turns write and finalize into no-ops. The probe
    // therefore runs the same with or without a capture.
    DebugCapture(Hardware& hw, int s, const std::vector<int>& group, const std::string& name, double period) {
        if (name.empty() || !tracing()) return;
        // A capture name is a file name, never a path.
        if (name.find('/') != std::string::npos || name == "." || name == "..") return;
        // The channel count is stored in 16 bits below.
        if (group.empty() || group.size() > 65535) return;
        // The stimulus number goes in front, as in s0_autocomp_leak.qrf, so captures of different
        // stimuli do not share a name.
        const std::string path = qdu::trace_file_folder() + "/s" + std::to_string(s) + "_" + name;
        auto file = NoFollowFile::create(path);
        if (!file) {
            QDU_TRACE_MESSAGE("debug capture not created", path);
            return;
        }
        const auto channels = static_cast<std::uint16_t>(group.size());
        if (!qrf_writer::arguments_valid(1, channels, 16, 16384)) return;
        writer = std::make_unique<qrf_writer>(std::move(file), 1, channels, 1, period, 16, 16384);
        // The capture numbers channels by position in the group, and the label keeps the real
        // number: in group {4, 7}, channel 7 is index 1 with the label ch 7.
        for (std::size_t i = 0; i < group.size(); ++i) {
            writer->set_channel_scale(static_cast<int>(i), hw.getQueue(group[i]).i2dScale.load());
            const std::string label = "ch " + std::to_string(group[i]);
            writer->set_channel_label(static_cast<int>(i), label.c_str(), static_cast<int>(label.size()));
        }
        if (writer->start_writing_frames() != 0) writer.reset();
    }
    ~DebugCapture() { finalize(); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    void write(int i, const short* samples, unsigned n) {
        if (writer && n > 0) writer->write_samples(i, samples, n);
    }
    // Can be called repeatedly: the reset makes a second call, such as the destructor's, do
    // nothing.
    void finalize() {
        if (writer) writer->finalize();
        writer.reset();
    }

private:
    std::unique_ptr<qrf_writer> writer;
};

// Stops, on every exit, what a probe started; a probe inserted into the
// caller's acquisition gives the channels back to it as they were.
class ProbeRun {
public:
    ProbeRun(Hardware& hw, int s) : hw(hw), stimulus(s) {}
    ~ProbeRun() {
        // Stops first and gives the channels back afterwards. Exceptions are held here because one
        // leaving a destructor during unwinding would end the program.
        try {
            if (owns_acquisition)
                hw.stopAcquire();
            else if (started_stimulus && !completed)
                hw.stopStimulus(stimulus, true);
        } catch (...) {
            // The probe's own result or error is what the caller receives.
        }
        // Runs for a completed probe as well: the channels go back to the caller's acquisition
        // either way. The list is empty when the probe owned the acquisition.
        for (const auto& [channel, mode] : resumed) {
            try {
                hw.getQueue(channel).resumeAcquire(mode);
            } catch (...) {
                // The other channels still go back.
            }
        }
    }
    // Takes the modes of the channels before the probe's stimulus changes them.
    void insertInto(const std::vector<int>& group) {
        // Must run before startStimulus. The flag is set ahead of the start too, so a start that
        // fails half way is still stopped.
        for (int c : group) resumed.emplace_back(c, hw.getQueue(c).acquireMode());
        started_stimulus = true;
    }
    Hardware& hw;
    int stimulus;
    bool owns_acquisition = false;
    bool started_stimulus = false;
    // Matters for an inserted probe: a stimulus that was read to its end needs no stop.
    bool completed = false;
    std::vector<std::pair<int, AcquisitionChannel::AcquireMode>> resumed;
};

// The procedures that began while their amplifier's acquisition ran: the
// (amplifier, stimulus) of each, so that its probes can tell the caller's
// acquisition ending under them from one that was never running.
std::mutex besideMutex;
// Shared by all amplifiers and guarded by besideMutex. ProcedureFrame adds its entry when it
// begins and takes it out through leaveAcquisition.
std::vector<std::pair<const Hardware*, int>> besideAcquisition;

bool procedureBesideAcquisition(const Hardware& hw, int s) {
    std::lock_guard<std::mutex> lock(besideMutex);
    return std::find(besideAcquisition.begin(), besideAcquisition.end(), std::make_pair(&hw, s)) !=
           besideAcquisition.end();
}

// Raises the error with which the caller's acquisition ended. A channel's own
// buffer overflow is the caller's reading, not the stream's end; an
// acquisition the caller stopped ended without an error.
void raiseAcquisitionFailure(Hardware& hw, const std::vector<int>& group) {
    // One channel speaks for the group, channel 0 when the group is empty. Without an error to
    // report the function returns, and the caller has to go on from there.
    const int e = hw.getAcquireError(group.empty() ? 0 : group.front());
    if (e != PELMORA_ERR_OK && e != PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW) QDU_THROW(static_cast<PELMORA_ERRNUM>(e));
}

}  // namespace

// ---- Probe acquisition ---------------------------------------------------------------

void refuseProbeDuringAcquisition(const Hardware& hw, bool acquiring, bool continuous) {
    // Does nothing while no acquisition runs. ProcedureFrame calls it before settings change, and
    // each probe calls it again because an acquisition may have been started in the meantime.
    if (acquiring && !continuous) QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
    // A probe inside a running acquisition needs its stimulus start marked in
    // the stream. The Korval boards start a stimulus only with their
    // acquisition (they would read whatever flows, without a probe); the
    // Salvine's stream has no frame headers and the Nixo reports no such
    // start (the probe would wait for it for ever).
    if (acquiring && (hw.model == PELMORA_HW_MODEL_NIXO || hw.model == PELMORA_HW_MODEL_KORVAL ||
                      hw.model == PELMORA_HW_MODEL_KORVAL_PLUS || hw.model == PELMORA_HW_MODEL_SALVINE))
        QDU_THROW(PELMORA_ERR_DEVICE_CONTENTION);
}

// Runs one probe: starts the stimulus within the caller's acquisition or with one of its own,
// reads each channel of the group in full and reduces the samples to baseline, level and
// cycle-averaged response. ProbeRun undoes the start on every way out.
void autoCompensateAcquire(Hardware& hw, int s, const ProbeArgs& a, ProbeTarget result) {
    const std::vector<int> group = channelGroup(hw, s);
    // cycles is a divisor below and must be at least 1. A window of 0 is valid and leaves result
    // untouched, which is how the offset calibration asks for baselines alone.
    if (a.cycles < 1 || a.window < 0 || a.baseline_length < 0 || a.step_start < 0 || a.period < 0)
        QDU_THROW(PELMORA_ERR_INTERNAL);

    stopIfClosing();
    // Read once, so that the checks and the choice of start below act on the same answer.
    const bool acquiring = hw.isAcquiring();
    const bool continuous = hw.isAcquireContinuous();
    QDU_TRACE_MESSAGE(acquiring, continuous);

    // The caller's acquisition ended under the procedure: its error is the
    // procedure's, before a probe of its own would start (and clear it).
    if (!acquiring && procedureBesideAcquisition(hw, s)) raiseAcquisitionFailure(hw, group);

    ProbeRun run(hw, s);
    const int stimuli[1] = {s};
    refuseProbeDuringAcquisition(hw, acquiring, continuous);
    if (acquiring) {
        // Saves the channel modes before startStimulus changes them.
        run.insertInto(group);
        hw.startStimulus(stimuli, 1, true, false, 1, true);
    } else if (hw.model == PELMORA_HW_MODEL_ZUK || hw.model == PELMORA_HW_MODEL_GORLANDE) {
        // Ownership is noted before the first start, so that ProbeRun also stops an acquisition
        // whose start failed part of the way. For these two models the stimulus is started before
        // the acquisition.
        run.owns_acquisition = true;
        hw.startStimulus(stimuli, 1, true, true, 1, true);
        hw.startAcquire(1, true, false, false, false, true);
    } else {
        run.owns_acquisition = true;
        hw.startAcquire(1, false, true, false, false, true);
    }

    // The same period the procedures use to turn times into sample counts, so step_start, window
    // and period in the arguments fit the samples read here.
    const double period = probeSamplePeriod(hw);
    const std::uint64_t count64 = hw.getStimulusSampleCount(s, period);
    // The count has to fit the int that read_i and the index check work with.
    if (count64 > static_cast<std::uint64_t>(INT_MAX)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const int count = static_cast<int>(count64);
    // One buffer serves all channels in turn; each channel is fully evaluated before the next read
    // overwrites it.
    std::vector<short> buffer(static_cast<std::size_t>(count), 0);

    DebugCapture capture(hw, s, group, a.capture_name, period);

    // Index into the capture; a window outside it is refused, never read.
    auto sample = [&](std::int64_t index) -> std::int64_t {
        if (index < 0 || index >= count) QDU_THROW(PELMORA_ERR_STD_EXCEPTION);
        return buffer[static_cast<std::size_t>(index)];
    };

    for (std::size_t i = 0; i < group.size(); ++i) {
        const int ch = group[i];
        std::uint64_t first_sample = 0;
        bool last = false;
        const int n = count > 0 ? hw.getQueue(ch).read_i(buffer.data(), count, &first_sample, &last, true) : 0;
        // Written before the checks below, so the capture of a failed probe still shows what
        // arrived. A negative n becomes 0 rather than a huge unsigned number.
        capture.write(static_cast<int>(i), buffer.data(), static_cast<unsigned>(std::max(n, 0)));
        // Samples lost on the way (the device's buffer overflowed while the
        // host fell behind, the transport failed) leave a capture with a gap
        // that no count shows: the read that delivered its last samples may
        // have raised the error with them. The caller's own reading overflowing
        // its queue is not the probe's.
        if (const int e = hw.getAcquireError(ch);
            e != PELMORA_ERR_OK && (run.owns_acquisition || e != PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW)) {
            capture.finalize();
            QDU_THROW(static_cast<PELMORA_ERRNUM>(e));
        }
        if (n != count) {
            capture.finalize();
            // A read cut short by closing is reported as that, ahead of the general error below.
            stopIfClosing();
            {
                std::lock_guard<std::recursive_mutex> lock(qdu::trace_mutex_ref());
                if (std::ostream* ts = qdu::current_trace_stream())
                    *ts << "actual!=sample ----> " << n << " != " << count << "\n" << std::flush;
            }
            QDU_THROW(PELMORA_ERR_INTERNAL);
        }

        // Baseline: the exact mean of the samples before the step; rounded to a
        // count it would shift every window by up to a count, as much as a small
        // step response itself. The integer level uses its floor.
        double baseline = 0.0;
        // With a sum of -7 over 2 samples, baseline is -3.5 and whole_baseline -4.
        std::int64_t whole_baseline = 0;
        if (a.baseline_length > 0) {
            std::int64_t sum = 0;
            // With step_start = 300 and baseline_length = 75, the first cycle gives samples 225 to
            // 299 and each further cycle the same range one period later. A baseline longer than
            // the hold would give a negative index, which sample refuses.
            for (int k = 0; k < a.cycles; ++k)
                for (int t = a.step_start - a.baseline_length; t < a.step_start; ++t)
                    sum += sample(t + std::int64_t(k) * a.period);
            const std::int64_t n = std::int64_t(a.cycles) * a.baseline_length;
            baseline = static_cast<double>(sum) / static_cast<double>(n);
            whole_baseline = baselineOf(sum, n);
        }
        // Without a baseline length the value stored is 0.
        if (a.baselines) {
            if (static_cast<std::size_t>(ch) >= a.baselines->size()) QDU_THROW(PELMORA_ERR_INTERNAL);
            (*a.baselines)[static_cast<std::size_t>(ch)] = baseline;
        }

        // Level: the mean of the last third of every cycle's window.
        const int m = static_cast<int>(a.window / 3.0);
        std::int64_t level = 0;
        // A window of fewer than three samples has no last third, and its level stays 0. For a
        // window of 100, m is 33 and the first cycle gives offsets 67 to 99 from the step.
        if (m > 0) {
            std::int64_t sum = 0;
            for (int j = 0; j < m; ++j)
                for (int k = 0; k < a.cycles; ++k)
                    sum += sample(std::int64_t(a.step_start) + a.window - 1 - j +
                                  std::int64_t(k) * (a.step_start + a.window));
            level = sum / (std::int64_t(m) * a.cycles) - whole_baseline;
        }
        if (a.levels) {
            if (static_cast<std::size_t>(ch) >= a.levels->size()) QDU_THROW(PELMORA_ERR_STD_EXCEPTION);
            (*a.levels)[static_cast<std::size_t>(ch)] = static_cast<double>(level);
        }

        if (count > 0 && a.window > 0) {
            std::vector<double>& target = result.at(ch);
            const int w = std::min(count, a.window);
            // The caller sizes the vector beforehand; it is not grown here, and elements past w
            // keep their values.
            if (target.size() < static_cast<std::size_t>(w)) QDU_THROW(PELMORA_ERR_INTERNAL);
            for (int j = 0; j < w; ++j) {
                double sum = 0.0;
                // Each sample of the response is the mean over the cycles, less the baseline. Two
                // cycles reading 12 and 14 over a baseline of 3 give 10.
                for (int k = 0; k < a.cycles; ++k)
                    sum += static_cast<double>(sample(std::int64_t(a.step_start) + std::int64_t(k) * a.period + j)) -
                           baseline;
                target[static_cast<std::size_t>(j)] = sum / a.cycles;
            }
        }
    }
    capture.finalize();
    // Set once all channels are read; before that, ProbeRun stops an inserted stimulus.
    run.completed = true;
}

// ---- Stimulus guard and frame ----------------------------------------------------------

RestoreStimulusOnDestruction::RestoreStimulusOnDestruction(Hardware& hw, int s)
    : hardware(&hw), stimulus(s), saved(hw.getStimulus(s)), saved_hold(hw.getStimulusHold(s)) {}

// Both flags set means there is nothing left to do. Otherwise restore tries whatever part is still
// open.
RestoreStimulusOnDestruction::~RestoreStimulusOnDestruction() {
    if (hold_restored && stimulus_restored) return;
    try {
        restore();
    } catch (...) {
        // Already unwinding from the procedure's own error.
    }
}

// Lets a caller skip reprogramming a stimulus that still stands as saved. The segment counts are
// compared first, so the loop below finds each index in both.
bool RestoreStimulusOnDestruction::changed() const {
    const Vcmd& now = hardware->getStimulus(stimulus);
    if (hardware->getStimulusHold(stimulus) != saved_hold || now.getSegmentCount() != saved.getSegmentCount() ||
        now.delta_count != saved.delta_count || now.repeat_count != saved.repeat_count ||
        now.isContinuous() != saved.isContinuous())
        return true;
    for (int i = 0; i < saved.getSegmentCount(); ++i) {
        const VcmdSegment& a = *now.getSegment(i);
        const VcmdSegment& b = *saved.getSegment(i);
        if (a.kind != b.kind || a.duration_ticks != b.duration_ticks || a.duration_delta_ticks != b.duration_delta_ticks ||
            a.value_code != b.value_code || a.value_delta_code != b.value_delta_code || a.ramp_steps != b.ramp_steps ||
            a.digital_out != b.digital_out || a.slew != b.slew)
            return true;
    }
    return false;
}

// Sets the holding level first, then the stimulus. A flag is raised only after its part succeeded,
// so a repeated call touches just what failed, and the first error is thrown once both were tried.
void RestoreStimulusOnDestruction::restore() {
    // Each part is attempted even when the other fails; a failed part is tried
    // again at destruction.
    std::exception_ptr first_error;
    if (!hold_restored) {
        try {
            hardware->setStimulusHold(saved_hold, stimulus);
            hold_restored = true;
        } catch (...) {
            first_error = std::current_exception();
        }
    }
    if (!stimulus_restored) {
        try {
            hardware->setVcmd(saved, stimulus);
            stimulus_restored = true;
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

// The order is refuse, claim, save, register: nothing is claimed when the acquisition rules a
// probe out, and the stimulus is saved only once it is held.
ProcedureFrame::ProcedureFrame(Hardware& hw, int s, const char* name)
    : hw(hw), stimulus(s), group(channelGroup(hw, s)), period(probeSamplePeriod(hw)) {
    // Refused before the procedure changes any setting.
    const bool acquiring = hw.isAcquiring();
    refuseProbeDuringAcquisition(hw, acquiring, hw.isAcquireContinuous());
    hw.getStimulus(s).claim_ownership(static_cast<int>(group.size()), true,
                                      std::string(name) + "(" + std::to_string(s) + ")");
    claimed = true;
    // A constructor that throws does not run its own destructor, so the claim has to be released
    // by hand here.
    try {
        guard = std::make_unique<RestoreStimulusOnDestruction>(hw, s);
        if (acquiring) {
            std::lock_guard<std::mutex> lock(besideMutex);
            // Marks this procedure as begun inside the caller's acquisition; its probes and finish
            // use the entry to recognise that the acquisition ended under them.
            besideAcquisition.emplace_back(&hw, s);
            beside = true;
        }
    } catch (...) {
        guard.reset();
        hw.getStimulus(s).clear_ownership(true);
        claimed = false;
        throw;
    }
}

// After a completed finish this finds nothing to do. Otherwise the stimulus is restored before the
// claim is released, so no one else can take it half restored.
ProcedureFrame::~ProcedureFrame() {
    guard.reset();  // restores when finish() did not
    if (claimed) hw.getStimulus(stimulus).clear_ownership(true);
    leaveAcquisition();
}

// The flag makes a second call harmless, which finish and the destructor both rely on. One
// matching entry is removed, not all.
void ProcedureFrame::leaveAcquisition() {
    if (!beside) return;
    beside = false;
    std::lock_guard<std::mutex> lock(besideMutex);
    const std::pair<const Hardware*, int> entry(&hw, stimulus);
    const auto it = std::find(besideAcquisition.begin(), besideAcquisition.end(), entry);
    if (it != besideAcquisition.end()) besideAcquisition.erase(it);
}

// Builds the stimulus from pairs of level and duration, in order, and sends nothing to the device;
// program and the callers hand it to setVcmd.
Vcmd levelStimulus(Hardware& hw, const std::vector<std::pair<double, double>>& segments) {
    Vcmd probe(&hw);
    for (const auto& [level, duration] : segments)
        if (!probe.addSegment(SEGMENT_SET, level, duration, 0, 0)) QDU_THROW(PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT);
    return probe;
}

// Gives the length of the baseline window: a first segment of 0.03 at a period of 1e-5 is 3000
// samples, so 750. A stimulus without segments gives 0, meaning no baseline.
int quarterFirstHold(Hardware& hw, int s, double period) {
    if (!(period > 0.0)) QDU_THROW(PELMORA_ERR_INTERNAL);
    const VcmdSegment* first = hw.getStimulus(s).getSegment(0);
    if (!first) return 0;
    const double samples = first->getDuration(0) / period + 0.5;
    // The bound keeps a quarter of the count, at most 2e9, within an int; NaN and negative
    // durations fail as well.
    if (!(samples >= 0.0 && samples < 8.0e9)) QDU_THROW(PELMORA_ERR_INTERNAL);
    return static_cast<int>(static_cast<std::uint64_t>(samples) / 4);
}

// Replaces the holding level and the stimulus that the constructor saved; finish or the destructor
// brings them back.
void ProcedureFrame::program(double hold, const std::vector<std::pair<double, double>>& segments) {
    hw.setStimulusHold(hold, stimulus);
    hw.setVcmd(levelStimulus(hw, segments), stimulus);
}

void ProcedureFrame::finish() {
    // Restore, then release: the stimulus is put back while still held.
    std::unique_ptr<RestoreStimulusOnDestruction> g = std::move(guard);
    // If this throws, the local guard tries once more as it is destroyed, and claimed is still
    // set, so the destructor releases the stimulus.
    if (g) g->restore();
    g.reset();
    if (claimed) {
        claimed = false;
        hw.getStimulus(stimulus).clear_ownership(true);
    }
    // A procedure during which the caller's acquisition failed has failed.
    if (beside && !hw.isAcquiring()) {
        // The entry goes first because the next call may throw. When the caller stopped the
        // acquisition without an error, that call returns and the second leaveAcquisition does
        // nothing.
        leaveAcquisition();
        raiseAcquisitionFailure(hw, group);
    }
    leaveAcquisition();
}

// ---- Channel settings guard --------------------------------------------------------------

std::vector<IRegisterDouble*> ChannelSettingsGuard::doubleRoles(unsigned what) const {
    // Unselected registers are kept as null entries, so a position means the same register
    // whatever is asked for. The constructor saves with ALL and restore reads the saved values by
    // the same index; with JP alone, positions 7 and 8 of 13 can be set.
    Registers& r = hw.registers;
    std::vector<IRegisterDouble*> roles;
    auto add = [&](unsigned bit, std::initializer_list<DoubleRole*> list) {
        for (DoubleRole* role : list) roles.push_back(what & bit ? role->get() : nullptr);
    };
    add(LEAK, {&r.leak, &r.leak_fine});
    add(CAPACITANCE, {&r.cfast, &r.cslow_a, &r.cslow_b, &r.cslow_c, &r.cslow_d});
    add(JP, {&r.jp, &r.jp_fine});
    add(ICMD, {&r.icmd_adj});
    add(OTHER, {&r.rseries, &r.boost_freq, &r.boost_gain});
    return roles;
}

std::vector<IRegisterInt*> ChannelSettingsGuard::intRoles(unsigned what) const {
    // Keeps fixed positions like doubleRoles, here matching Saved::ints. A new register needs its
    // place in one of the two lists and is then both saved and restored.
    Registers& r = hw.registers;
    std::vector<IRegisterInt*> roles;
    auto add = [&](unsigned bit, std::initializer_list<IntRole*> list) {
        for (IntRole* role : list) roles.push_back(what & bit ? role->get() : nullptr);
    };
    add(LEAK_ENABLE, {&r.leak_en});
    add(CAPACITANCE, {&r.cslow_a_en, &r.cslow_b_en, &r.cslow_c_en, &r.cslow_d_en});
    add(JP, {&r.jp_en});
    add(OTHER, {&r.rseries_en, &r.jp_fine_en});
    return roles;
}

ClipFlagsAside::ClipFlagsAside(Hardware& hw, std::vector<int> group) : hw(hw), channels(std::move(group)) {
    // Reads and clears each flag in one atomic step, so a clip reported in between is not lost.
    for (int c : channels) pending.push_back(hw.getQueue(c).clipped.exchange(false));
}

// Acts once. It overwrites the flags with those set aside, which drops clipping caused by the
// procedure itself.
void ClipFlagsAside::restore() {
    if (restored) return;
    restored = true;
    for (std::size_t i = 0; i < channels.size(); ++i) hw.getQueue(channels[i]).clipped.store(pending[i] != 0);
}

// Takes a copy of the settings that restore can put back. An empty group is valid and saves the
// calibration tables and flags alone, as autoCalibrateAll uses it.
ChannelSettingsGuard::ChannelSettingsGuard(Hardware& hw, std::vector<int> group)
    : hw(hw), channels(std::move(group)) {
    for (int c : channels) {
        Saved s;
        s.gain = hw.getGainIndex(c);
        s.source = hw.getSourceIndex(c);
        // A model without this register saves 0, and restore skips it on the same test.
        s.hpf = hw.registers.hpf ? hw.registers.hpf->getValue(c) : 0;
        for (IRegisterDouble* reg : doubleRoles(ALL)) s.pct.push_back(reg ? reg->getPct(c) : 0.0);
        for (IRegisterInt* reg : intRoles(ALL)) s.ints.push_back(reg ? reg->getValue(c) : 0);
        AcquisitionChannel& q = hw.getQueue(c);
        s.digital_leak = q.getDigitalLeak();
        s.digital_leak_enable = q.getDigitalLeakEnable();
        s.artifact = q.artifactEnable.load();
        s.artifact_template = artifactTemplate(q);
        s.kernel = filterKernel(q);
        s.factor = offsetFactor(hw, c);
        saveOther(c, s);
        saved.push_back(std::move(s));
    }
    const auto u = static_cast<std::size_t>(hw.user_config);
    // Just the rows of the current configuration are copied, and a table without such a row leaves
    // its copy empty.
    if (hw.user_config >= 0) {
        if (u < hw.calibration_offsets.size()) offsets = hw.calibration_offsets[u];
        if (u < hw.calibration_scales.size()) scales = hw.calibration_scales[u];
        if (u < hw.calibration_leaks.size()) leaks = hw.calibration_leaks[u];
        if (u < hw.calibration_stimulus_offsets.size()) stimulus_offsets = hw.calibration_stimulus_offsets[u];
    }
    {
        // Of the tables copied here this one has a mutex, and restore takes the same one to write
        // it back.
        std::lock_guard<std::mutex> lock(activeOffsetsMutex());
        active_offsets = hw.active_offsets;
    }
    active_scales = hw.active_scales;
    active_leaks = hw.active_leaks;
    active_stimulus_offsets = hw.active_stimulus_offsets;
    calibrate_flag = hw.auto_calibrate_enabled;
    scale_flag = hw.auto_scale_enabled;
    icmd_flag = hw.icmd_calibration_enabled;
}

namespace {

// A setting read through a channel function, or nothing where the model refuses it.
template <typename T, typename Get>
std::optional<T> readSetting(Get&& get) {
    // An exception and an error code both end as an empty value, which restoreOther takes as a
    // setting to leave alone.
    try {
        T value{};
        if (get(&value) == PELMORA_ERR_OK) return value;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

void ChannelSettingsGuard::saveOther(int c, Saved& s) {
    s.bessel = readSetting<int>([&](int* v) { return hw.ChannelGetBessel(c, v); });
    s.gain1 = readSetting<int>([&](int* v) { return hw.ChannelGetGain1(c, v); });
    s.gain2 = readSetting<int>([&](int* v) { return hw.ChannelGetGain2(c, v); });
    s.stimulus = readSetting<int>([&](int* v) { return hw.ChannelGetStimulus(c, v); });
    // This getter returns its value directly, so it is wrapped to look like the others; if it
    // throws, the mode counts as not readable.
    s.offset_mode = readSetting<int>([&](int* v) {
        *v = hw.getOffsetAdjustMode(c);
        return PELMORA_ERR_OK;
    });
    s.iclamp = readSetting<bool>([&](bool* v) { return hw.ChannelGetIClampEnable(c, v); });
    s.vcmd = readSetting<bool>([&](bool* v) { return hw.ChannelGetVcmdEnable(c, v); });
    s.boost = readSetting<bool>([&](bool* v) { return hw.ChannelGetBoostEnable(c, v); });
}

void ChannelSettingsGuard::restoreOther(int c, const Saved& s,
                                        const std::function<void(const std::function<void()>&)>& attempt) {
    // Written only where it differs, each through the function a caller uses.
    auto put = [&](const std::optional<int>& was, auto get, auto set) {
        // A setting that could not be read at the start has no value to go back to.
        if (!was) return;
        const std::optional<int> now = readSetting<int>(get);
        // A setting that can no longer be read compares as different from the saved one and is
        // written.
        if (now != was) attempt([&] { set(*was); });
    };
    auto putFlag = [&](const std::optional<bool>& was, auto get, auto set) {
        if (!was) return;
        const std::optional<bool> now = readSetting<bool>(get);
        if (now != was) attempt([&] { set(*was); });
    };
    put(s.gain1, [&](int* v) { return hw.ChannelGetGain1(c, v); }, [&](int v) { hw.ChannelSetGain1(c, v); });
    put(s.gain2, [&](int* v) { return hw.ChannelGetGain2(c, v); }, [&](int v) { hw.ChannelSetGain2(c, v); });
    put(s.bessel, [&](int* v) { return hw.ChannelGetBessel(c, v); }, [&](int v) { hw.ChannelSetBessel(c, v); });
    put(s.stimulus, [&](int* v) { return hw.ChannelGetStimulus(c, v); },
        [&](int v) { hw.ChannelSetStimulus(c, v); });
    put(s.offset_mode,
        [&](int* v) {
            *v = hw.getOffsetAdjustMode(c);
            return PELMORA_ERR_OK;
        },
        [&](int v) { hw.setOffsetAdjustMode(c, v); });
    putFlag(s.iclamp, [&](bool* v) { return hw.ChannelGetIClampEnable(c, v); },
            [&](bool v) { hw.ChannelSetIClampEnable(c, v); });
    putFlag(s.vcmd, [&](bool* v) { return hw.ChannelGetVcmdEnable(c, v); },
            [&](bool v) { hw.ChannelSetVcmdEnable(c, v); });
    putFlag(s.boost, [&](bool* v) { return hw.ChannelGetBoostEnable(c, v); },
            [&](bool v) { hw.ChannelSetBoostEnable(c, v); });
}

// dismiss marks success and leaves the new settings in place; without it everything saved goes
// back.
ChannelSettingsGuard::~ChannelSettingsGuard() {
    if (dismissed) return;
    try {
        restore(ALL);
    } catch (...) {
        // Already unwinding from the procedure's own error.
    }
}

// Puts back the groups named in what. The tables come first because setGainIndex below takes the
// channel's scale and leak correction from them.
void ChannelSettingsGuard::restore(unsigned what) {
    if (what & TABLES) {
        const auto u = static_cast<std::size_t>(hw.user_config);
        if (hw.user_config >= 0) {
            if (u < hw.calibration_offsets.size()) hw.calibration_offsets[u] = offsets;
            if (u < hw.calibration_scales.size()) hw.calibration_scales[u] = scales;
            if (u < hw.calibration_leaks.size()) hw.calibration_leaks[u] = leaks;
            if (u < hw.calibration_stimulus_offsets.size()) hw.calibration_stimulus_offsets[u] = stimulus_offsets;
        }
        {
            std::lock_guard<std::mutex> lock(activeOffsetsMutex());
            hw.active_offsets = active_offsets;
        }
        hw.active_scales = active_scales;
        hw.active_leaks = active_leaks;
        hw.active_stimulus_offsets = active_stimulus_offsets;
        hw.auto_calibrate_enabled = calibrate_flag;
        hw.auto_scale_enabled = scale_flag;
        hw.icmd_calibration_enabled = icmd_flag;
    }
    // Each setting is attempted even when another fails; the first error is reported.
    std::exception_ptr first_error;
    // Wraps the calls that may fail so that one refused setting does not keep the rest from going
    // back.
    auto attempt = [&](auto&& f) {
        try {
            f();
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    };
    const std::vector<IRegisterDouble*> doubles = doubleRoles(what);
    const std::vector<IRegisterInt*> ints = intRoles(what);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int c = channels[i];
        const Saved& s = saved[i];
        // Registers are written only where they differ from the saved value. The enables go before
        // the values here.
        for (std::size_t k = 0; k < ints.size(); ++k)
            if (ints[k] && ints[k]->getValue(c) != s.ints[k]) attempt([&] { ints[k]->setValue(c, s.ints[k]); });
        for (std::size_t k = 0; k < doubles.size(); ++k)
            if (doubles[k] && doubles[k]->getPct(c) != s.pct[k]) attempt([&] { doubles[k]->setPct(c, s.pct[k]); });
        if ((what & SOURCE) && hw.getSourceIndex(c) != s.source) attempt([&] { hw.setSourceIndex(c, s.source); });
        if ((what & HPF) && hw.registers.hpf && hw.registers.hpf->getValue(c) != s.hpf)
            attempt([&] { hw.registers.hpf->setValue(c, s.hpf); });
        AcquisitionChannel& q = hw.getQueue(c);
        if (what & DIGITAL_LEAK) {
            q.setDigitalLeak(s.digital_leak);
            q.setDigitalLeakEnable(s.digital_leak_enable);
        }
        if (what & ARTIFACT) {
            q.artifactEnable.store(s.artifact);
            // Replaced only when it differs, so an unchanged template is not swapped under the
            // channel's lock.
            if (artifactTemplate(q) != s.artifact_template) setArtifactTemplate(q, s.artifact_template);
        }
        if ((what & KERNEL) && filterKernel(q) != s.kernel) attempt([&] { q.swFilterSet(s.kernel); });
        if (what & OTHER) restoreOther(c, s, attempt);
        // The gain also brings back the channel's scale and leak correction
        // from the active tables; then its factor and offset.
        if (what & (GAIN | TABLES)) {
            // The change is applied only when the gain really differs; otherwise the call just
            // refreshes what comes from the tables.
            const bool apply = (what & GAIN) && hw.getGainIndex(c) != s.gain;
            const int gain = (what & GAIN) ? s.gain : hw.getGainIndex(c);
            // Kept aside and written back after setGainIndex, so that refreshing the gain does not
            // alter the factor when FACTOR was not asked for.
            const double factor = offsetFactor(hw, c);
            attempt([&] { hw.setGainIndex(c, gain, apply); });
            setOffsetFactor(hw, c, factor);
        }
        if (what & FACTOR) setOffsetFactor(hw, c, s.factor);
        // Last for each channel and done whatever was restored, since it works from the values put
        // back above.
        attempt([&] { hw.updateChannelOffsets(c); });
    }
    // The other channels take their scale and leak correction from the restored tables too.
    if (what & TABLES) {
        const int n = std::min(hw.hw_props.nchans, static_cast<int>(hw.channels.size()));
        for (int c = 0; c < n; ++c) {
            // The guard's own channels were handled above, with their saved gain.
            if (std::find(channels.begin(), channels.end(), c) != channels.end()) continue;
            const double factor = offsetFactor(hw, c);
            // The gain stays as it is; the call makes the channel read its entries from the
            // restored tables.
            attempt([&] { hw.setGainIndex(c, hw.getGainIndex(c), false); });
            setOffsetFactor(hw, c, factor);
            attempt([&] { hw.updateChannelOffsets(c); });
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace DariduzUVO::autocomp

namespace DariduzUVO {

// Advances the state by a fixed step and mixes a copy of it, so the sequence depends on the seed
// alone. The final shift keeps the upper 31 bits, giving results from 0 to 2147483647.
unsigned SeededRandom::next() {
    // SplitMix64: independent streams for independent seeds.
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<unsigned>((z ^ (z >> 31)) >> 33);
}

}  // namespace DariduzUVO

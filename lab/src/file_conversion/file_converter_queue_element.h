// Background conversion of a capture file into text, ABF or capture files.
// A converter thread is built on the GUI thread with the job's eight
// arguments, started once by its queue entry, and reports its progress in
// sample positions of the selected range: exactly one report carries
// finished = true. Stop and pause are atomic flags the run polls.
#pragma once

#include <QThread>

#include "shell/hand_over_thread.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "abffio.h"
#include "pelmora_qrf.h"

class PelmoraThread : public HandOverThread {
    Q_OBJECT
public:
    explicit PelmoraThread(QObject* parent = nullptr) : HandOverThread(parent) {}
    ~PelmoraThread() override;

public slots:
    virtual void setStop(bool flag) = 0;
    virtual void setPause(bool flag) = 0;

signals:
    void updateProgress(unsigned long long current, unsigned long long total, bool finished);
    // A failure's text (UTF-8 file names included). QString: the receiver is
    // on the GUI thread, and Qt copies its own types where ThreadSanitizer
    // does not look (see acquisition/log_message_type.h).
    void reportError(QString msg);

protected:
    void emitError(const std::string& msg) { emit reportError(QString::fromStdString(msg)); }
};

// Part files: the destination with its last three characters (all of it when
// shorter) replaced by suffix.
std::string replace_extension_tail(const std::string& destination, const std::string& suffix);
// printf-style number of a part or group ("%03d.txt", "cg%03d.abf", ...).
std::string numbered_suffix(const char* format, unsigned long long number);
// End (exclusive) of the part that starts at first: split kept positions
// when more than split remain, else last. split 0 means one part.
std::uint64_t part_end(std::uint64_t first, std::uint64_t last, std::uint32_t decimation, std::uint64_t split);
// Number of parts part_end cuts [first, last) into (at least 1).
std::uint64_t part_count(std::uint64_t first, std::uint64_t last, std::uint32_t decimation, std::uint64_t split);
// The unit a channel is exported in: its physical value times factor.
struct ExportUnit {
    std::string name;
    double factor;
};
// The unit a recording names in a channel label, "<channel>(<unit>)":
// amperes are exported in pA, volts in mV, any other unit as it stands; a
// label that names no unit is taken as amperes.
ExportUnit export_unit(const std::string& label);
// The name an exported channel carries: a label the program records,
// "<channel from 0>(<unit>)", as the program names the channel, "Ch <channel
// from 1>"; any other label as it stands.
std::string export_channel_name(const std::string& label);
// The whole label of a channel (index from 0) of an open capture file.
std::string channel_label(int reader, int channel);
// A physical value in the export unit as text: fixed point, five decimals,
// '.' always.
std::string format_in_unit(double value, const ExportUnit& unit);

// What the three converters share: the job's arguments, the flags and the
// opening of the source.
class ConverterThread : public PelmoraThread {
    Q_OBJECT
public:
    ConverterThread(const std::string& source, const std::string& destination, const std::vector<int>& channel_list,
                    std::uint64_t first, std::uint64_t last, int decimation_factor, std::uint64_t split_samples,
                    std::uint64_t split_channels);
    ~ConverterThread() override;

public slots:
    void setStop(bool flag) override { stopRequested.store(flag); }
    void setPause(bool flag) override { pauseRequested.store(flag); }

protected:
    // Sleeps in 100 ms steps while paused and not stopped.
    void pauseWait();
    // Opens the source into reader and info, clamps lastSample to the file,
    // makes decimation at least 1 and fills an empty channel list with every
    // channel (counted from 1). False, with message set, when the file cannot
    // be read or the list names a channel the file lacks.
    bool openSource(int& reader, qrf_file_info& info, std::string& message);

    std::string sourcePath;
    std::string destinationPath;
    std::vector<int> channels;
    std::uint64_t firstSample;
    std::uint64_t lastSample;
    std::uint32_t decimation;
    std::uint64_t splitSamples;
    std::uint64_t splitChannels;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> pauseRequested{false};
};

// Tab-separated text in pA, one line per kept position.
class qrf2txtThread : public ConverterThread {
    Q_OBJECT
public:
    using ConverterThread::ConverterThread;
    ~qrf2txtThread() override;

protected:
    void run() override;
};

// Capture files holding the selected channels and positions, raw samples,
// labels and scales copied.
class qrf2qrfThread : public ConverterThread {
    Q_OBJECT
public:
    using ConverterThread::ConverterThread;
    ~qrf2qrfThread() override;

    static constexpr unsigned samples_per_frame = 20000;

protected:
    void run() override;
};

// ABF files through ABFFIO: channel groups of at most 16, optional sample
// groups; every part file is created and described by the constructor (GUI
// thread), written and closed by run.
class qrf2abfThread : public ConverterThread {
    Q_OBJECT
public:
    // Throws std::exception when the source cannot be read, names no such
    // channel, or an existing output file cannot be removed.
    qrf2abfThread(const std::string& source, const std::string& destination, const std::vector<int>& channel_list,
                  std::uint64_t first, std::uint64_t last, int decimation_factor, std::uint64_t split_samples,
                  std::uint64_t split_channels);
    // Closes the reader and the part files run did not reach, and removes
    // those files: they hold no samples.
    ~qrf2abfThread() override;

    // ABF library failures of the set-up, in order; each was also emitted
    // through reportError before any receiver could be connected.
    const std::vector<std::string>& setupErrors() const { return setup_errors; }
    int channelGroups() const { return channelGroupCount; }
    int sampleGroups() const { return sampleGroupCount; }
    const std::vector<std::vector<std::string>>& partNames() const { return abfNames; }

    static constexpr unsigned block_rows = 20000;
    static constexpr unsigned max_group_channels = 16;

protected:
    void run() override;

private:
    bool openPartFile(const std::vector<int>& group, int g, int p, const std::string& name);
    bool writeChannelGroup(int reader_handle, const std::vector<int>& group, std::uint64_t first, std::uint64_t end,
                           std::uint32_t decimation_factor, std::uint64_t split, int g, int group_count);
    void fail(const std::string& text, bool setup);
    std::vector<std::vector<int>> groups() const;

    std::uint64_t progressCurrent = 0;
    int abfError = 0;
    int channelGroupCount = 0;
    int sampleGroupCount = 0;
    std::vector<std::vector<int>> abfFiles;
    std::vector<std::vector<ABFFileHeader>> abfHeaders;
    std::vector<std::vector<std::string>> abfNames;
    int reader = -1;
    qrf_file_info fileInfo{};
    std::vector<std::string> setup_errors;
};

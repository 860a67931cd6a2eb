/*
 * Copies a range of a capture file's channels into text, capture or ABF files, one thread per job.
 * ConverterThread holds the job's arguments, and openSource fits them to the file before use. The
 * text and capture threads do all their work in run(), part after part. The ABF thread prepares
 * its files in the constructor, and run() fills them group by group through writeChannelGroup.
 * part_end and part_count must agree, because ABF files are created by the count and filled by the
 * ends. Pause and stop are flags that the loops poll.
 */
#include "file_conversion/file_converter_queue_element.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::size_t group_limit = qrf2abfThread::max_group_channels;

// The ABF header and scope records are the library's little-endian byte records.
void put_le16(unsigned char* bytes, std::size_t at, std::int16_t value) {
    // -2 becomes 0xfffe and is stored as the bytes fe ff.
    const auto v = static_cast<std::uint16_t>(value);
    bytes[at] = static_cast<unsigned char>(v & 0xff);
    bytes[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
// The float's bit pattern is written low byte first whatever the host's byte order: 1.0f is
// 0x3f800000, stored as 00 00 80 3f.
void put_f32(unsigned char* bytes, std::size_t at, float value) { put_le32(bytes, at, std::bit_cast<std::uint32_t>(value)); }

// An id without a name gives null, and openPartFile then leaves that item out of the ABF file.
const char* annotation_name(int id) {
    switch (id) {
    case 0: return "Note";
    case 1: return "Date and Time of Recording";
    case 2: return "Amplifier Type";
    case 4: return "Amplifier Serial Number";
    case 5: return "QRF Created By";
    default: return nullptr;
    }
}

// Whether both paths name one existing file (a part name can coincide with
// the source, which creating the part would destroy).
bool same_file(const std::string& a, const std::string& b) {
    // equivalent compares the files themselves, so links and other spellings of a path are
    // recognised. An output that does not exist yet counts as different.
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

const char* const source_position = "src/file_conversion/file_converter_queue_element.cpp:";

}  // namespace

// A library failure: the prefix, the error code, and where the call is.
#define ABF_FAILURE(prefix) \
    (std::string(prefix) + std::to_string(abfError) + "\n" + source_position + std::to_string(__LINE__))

PelmoraThread::~PelmoraThread() = default;

// Drops the last three characters and keeps the dot: "run.abf" with "cg001.abf" gives
// "run.cg001.abf". That ends in a three-letter extension again, so a second call can add
// "sg002.abf" behind the first tag. A destination of three characters or fewer is replaced
// entirely.
std::string replace_extension_tail(const std::string& destination, const std::string& suffix) {
    const std::size_t keep = destination.size() > 3 ? destination.size() - 3 : 0;
    return destination.substr(0, keep) + suffix;
}

// The patterns print an int, so the number is capped at the largest one. Three digits are a
// minimum width: 7 gives 007, and 1000 stays 1000.
std::string numbered_suffix(const char* format, unsigned long long number) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<int>(std::min<unsigned long long>(number, 0x7fffffff)));
    return text;
}

// n is the number of whole decimation steps in the range, with 0 treated as 1 to avoid dividing by
// zero. For samples 0 to 10 and decimation 3, n is 3. A split of 2 ends the first part at 3 * 2 =
// 6; from 6 to 10, n is 1, so the second part runs to last. A split of 3 is not below n, so one
// part covers the whole range.
std::uint64_t part_end(std::uint64_t first, std::uint64_t last, std::uint32_t decimation, std::uint64_t split) {
    if (split == 0 || last <= first)
        return last;
    const std::uint64_t n = (last - first) / std::max<std::uint32_t>(decimation, 1);
    return split < n ? first + std::uint64_t(std::max<std::uint32_t>(decimation, 1)) * split : last;
}

// Rounds n / split up, which equals the number of parts that repeated calls of part_end produce: 0
// to 10 with decimation 3 and a split of 2 gives 3 / 2 + 1 = 2. A range shorter than one step has
// n = 0 and still counts as one part.
std::uint64_t part_count(std::uint64_t first, std::uint64_t last, std::uint32_t decimation, std::uint64_t split) {
    if (split == 0 || last <= first)
        return 1;
    const std::uint64_t n = (last - first) / std::max<std::uint32_t>(decimation, 1);
    return std::max<std::uint64_t>(1, n / split + (n % split != 0));
}

// The unit is the text in the last pair of parentheses. A and V are scaled to pA and mV, so "2(V)"
// gives mV with factor 1000. Other units keep factor 1, and a label without a unit is treated as
// amperes.
ExportUnit export_unit(const std::string& label) {
    const std::size_t open = label.rfind('('), close = label.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1)
        return {"pA", 1e12};
    const std::string unit = label.substr(open + 1, close - open - 1);
    if (unit == "A")
        return {"pA", 1e12};
    if (unit == "V")
        return {"mV", 1e3};
    return {unit, 1.0};
}

std::string export_channel_name(const std::string& label) {
    const std::size_t open = label.find('(');
    // Only digits followed by a parenthesised text are rewritten, and the channel then counts from
    // 1: "0(A)" becomes "Ch 1", while "Vm(V)" stays. At most six digits are accepted, which keeps
    // channel within a long. The npos test must come before label.back(), which is undefined on an
    // empty string.
    if (open == 0 || open == std::string::npos || open > 6 || label.back() != ')')
        return label;
    long channel = 0;
    for (std::size_t i = 0; i < open; ++i) {
        if (label[i] < '0' || label[i] > '9') return label;
        channel = channel * 10 + (label[i] - '0');
    }
    return "Ch " + std::to_string(channel + 1);
}

// A failed call gives an empty label, which export_unit then treats as amperes. The string is
// built from the reported length, so zero bytes inside the text do not shorten it.
std::string channel_label(int reader, int channel) {
    int length = 0;
    if (qrfr_get_channel_label_length(reader, channel, &length) != QRF_OK || length <= 0)
        return {};
    std::vector<char> label(static_cast<std::size_t>(length) + 1, '\0');
    if (qrfr_get_channel_label(reader, channel, label.data(), static_cast<unsigned>(label.size())) != QRF_OK)
        return {};
    return std::string(label.data(), static_cast<std::size_t>(length));
}

// std::to_chars ignores the locale, so the decimal separator is a point on every system. The
// largest double has 309 digits before the point, which fits the buffer together with a sign and
// five decimals. 2.5e-12 with factor 1e12 prints as 2.50000.
std::string format_in_unit(double value, const ExportUnit& unit) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value * unit.factor, std::chars_format::fixed, 5);
    if (result.ec != std::errc())
        return "nan";
    return std::string(text, result.ptr);
}

ConverterThread::ConverterThread(const std::string& source, const std::string& destination,
                                 const std::vector<int>& channel_list, std::uint64_t first, std::uint64_t last,
                                 int decimation_factor, std::uint64_t split_samples, std::uint64_t split_channels)
    : sourcePath(source),
      destinationPath(destination),
      channels(channel_list),
      firstSample(first),
      lastSample(last),
      decimation(static_cast<std::uint32_t>(decimation_factor)),
      splitSamples(split_samples),
      splitChannels(split_channels) {}

ConverterThread::~ConverterThread() = default;

// A stop request ends the wait too; otherwise a paused thread could not be stopped.
void ConverterThread::pauseWait() {
    while (pauseRequested.load() && !stopRequested.load())
        QThread::msleep(100);
}

// A false result can leave the source open. If the file cannot be read it is closed here and
// reader becomes -1, but a bad channel number returns with a live handle that the caller has to
// close.
bool ConverterThread::openSource(int& reader, qrf_file_info& info, std::string& message) {
    info = qrf_file_info{};
    if (qrfr_open(&reader, sourcePath.c_str()) != QRF_OK || qrfr_get_info(reader, &info) != QRF_OK) {
        if (reader >= 0)
            qrfr_close(reader);
        reader = -1;
        message = "Unable to read the capture file: " + sourcePath;
        return false;
    }
    // The job's default end, the largest 64-bit number, becomes the real sample count here.
    // firstSample is not changed, so a start beyond the end leaves an empty range that callers
    // must test for.
    if (lastSample >= info.total_samples)
        lastSample = info.total_samples;
    if (decimation == 0)
        decimation = 1;
    // After this step the list names its channels explicitly, counted from 1, and later code need
    // not treat an empty list as a special case.
    if (channels.empty())
        for (int k = 1; k <= info.channels; ++k)
            channels.push_back(k);
    for (int k : channels)
        if (k < 1 || k > info.channels) {
            message = "Channels specifed are out of range for " + sourcePath + ".";
            return false;
        }
    return true;
}

// ---- text ----

qrf2txtThread::~qrf2txtThread() = default;

// A row holds one value per channel at the same sample position, and c moves on by decimation
// between rows. An empty range skips the loop, so no file is created. Once the source is open,
// errors leave by break and not by return, so that the close and the final progress report at the
// end are reached.
void qrf2txtThread::run() {
    pauseWait();
    int reader = -1;
    qrf_file_info info{};
    std::string message;
    if (!openSource(reader, info, message)) {
        if (reader >= 0)
            qrfr_close(reader);
        emitError(message);
        emit updateProgress(0, 1, true);
        return;
    }
    // The range's sample positions, as the ABF export counts them.
    const std::uint64_t total = lastSample > firstSample ? lastSample - firstSample : 0;
    const std::uint64_t first0 = firstSample;
    std::uint64_t lines = 0;
    unsigned long long part = 0;
    std::uint64_t c = first0;
    bool failed = false;
    std::string line;
    std::vector<ExportUnit> units;
    // units[i] belongs to channels[i]. Looking the units up once spares reading the label for each
    // value.
    for (int k : channels)
        units.push_back(export_unit(channel_label(reader, k - 1)));
    while (lastSample > firstSample && !stopRequested.load() && !failed) {
        const std::uint64_t e = part_end(firstSample, lastSample, decimation, splitSamples);
        const std::string name =
            splitSamples == 0 ? destinationPath : replace_extension_tail(destinationPath, numbered_suffix("%03d.txt", part));
        c = firstSample;
        // This has to come before fopen, whose mode "w" would empty the source.
        if (same_file(name, sourcePath)) {
            emitError("Source and destination files must be different.");
            break;
        }
        std::FILE* file = std::fopen(name.c_str(), "w");
        if (!file) {
            emitError("Unable to create the file: " + name);
            break;
        }
        while (c < e && !stopRequested.load()) {
            // Pause and progress are handled once in 256 rows, counted across parts, while the
            // stop flag is tested at each row.
            if (lines % 256 == 0) {
                pauseWait();
                emit updateProgress(c - first0, total, false);
            }
            line.clear();
            for (std::size_t i = 0; i < channels.size(); ++i) {
                double value = 0;
                if (qrfr_read_d(reader, channels[i] - 1, c, 1, &value) != QRF_OK) {
                    failed = true;
                    break;
                }
                if (i)
                    line += '\t';
                line += format_in_unit(value, units[i]);
            }
            if (failed) {
                emitError("Unable to read the capture file: " + sourcePath);
                break;
            }
            line += '\n';
            // Flushing each row lets a write error such as a full disk show up at the row
            // concerned, and not only when the file is closed.
            if (std::fputs(line.c_str(), file) < 0 || std::fflush(file) != 0) {
                emitError("Unable to write the file: " + name);
                failed = true;
                break;
            }
            ++lines;
            c += decimation;
        }
        // Closing can fail as well; testing failed keeps a file that already had an error from
        // being reported twice.
        if (std::fclose(file) != 0 && !failed) {
            emitError("Unable to write the file: " + name);
            failed = true;
        }
        if (failed)
            break;
        firstSample = e;
        ++part;
    }
    qrfr_close(reader);
    // c can step beyond the range: with 0 to 10 and decimation 3 it ends at 12, so the reported
    // value is capped at 10.
    emit updateProgress(std::min<std::uint64_t>(c - first0, total), total, true);
}

// ---- capture file ----

qrf2qrfThread::~qrf2qrfThread() = default;

// Fills one block per channel with up to samples_per_frame rows, then writes the blocks channel by
// channel. x is the source position of the next row and moves only by rows that every channel
// delivered.
void qrf2qrfThread::run() {
    pauseWait();
    int reader = -1;
    qrf_file_info info{};
    std::string message;
    if (!openSource(reader, info, message)) {
        if (reader >= 0)
            qrfr_close(reader);
        emitError(message);
        emit updateProgress(0, 1, true);
        return;
    }
    // The range's sample positions, as the ABF export counts them.
    const std::uint64_t total = lastSample > firstSample ? lastSample - firstSample : 0;
    const std::uint64_t first0 = firstSample;
    // From here on the numbers count from 0, as the library calls need them. openSource has
    // checked them while they still counted from 1.
    for (int& k : channels)
        --k;
    const std::size_t n = channels.size();
    // std::min_element further down needs at least one channel, since its result on an empty
    // vector must not be dereferenced.
    if (n == 0 && lastSample > firstSample) {
        qrfr_close(reader);
        emitError("The capture file holds no channels: " + sourcePath);
        emit updateProgress(0, total, true);
        return;
    }
    std::vector<std::vector<short>> block(n, std::vector<short>(samples_per_frame));
    std::vector<unsigned> rows_read(n);
    std::uint64_t x = first0;
    unsigned long long part = 0;
    bool failed = false;
    while (lastSample > firstSample && !stopRequested.load() && !failed) {
        const std::uint64_t e = part_end(firstSample, lastSample, decimation, splitSamples);
        const std::string name =
            splitSamples == 0 ? destinationPath : replace_extension_tail(destinationPath, numbered_suffix("%03d.qrf", part));
        if (same_file(name, sourcePath)) {
            emitError("Source and destination files must be different.");
            break;
        }
        int writer = -1;
        // The kept samples are decimation source periods apart.
        const double period_or_rate =
            info.holds_period ? info.sample_period * decimation : info.sample_rate / decimation;
        if (qrfw_initialize(&writer, name.c_str(), static_cast<unsigned short>(n), info.holds_period ? 1 : 0,
                            period_or_rate, info.bits, samples_per_frame) != QRF_OK) {
            emitError("Unable to create the file: " + name);
            break;
        }
        // Output channels are numbered by their place in the list: source channels 2 and 5 become
        // channels 0 and 1 of the new file, with their own labels and scales.
        for (std::size_t i = 0; i < n; ++i) {
            const std::string label = channel_label(reader, channels[i]);
            qrfw_set_channel_label(writer, static_cast<int>(i), label.data(), static_cast<int>(label.size()));
            double scale = 1.0;
            qrfr_get_channel_scale(reader, channels[i], &scale);
            qrfw_set_channel_scale(writer, static_cast<int>(i), scale);
        }
        qrfw_start_writing_frames(writer);
        x = firstSample;
        while (x < e && !stopRequested.load() && !failed) {
            // A channel that a stop or failure keeps from being read must count as 0 rows below,
            // not with its count from the block before.
            std::fill(rows_read.begin(), rows_read.end(), 0u);
            bool write_failed = false;
            for (std::size_t i = 0; i < n && !stopRequested.load() && !failed; ++i) {
                std::uint64_t q = x;
                unsigned r = 0;
                // The first read needs no test because x < e holds here. With x = 0, e = 10,
                // decimation 3 and room in the frame, it reads samples 0, 3, 6 and 9 and leaves r
                // = 4.
                do {
                    if (qrfr_read_i(reader, channels[i], q, 1, &block[i][r]) != QRF_OK) {
                        emitError("Unable to read the capture file: " + sourcePath);
                        failed = true;
                        break;
                    }
                    q += decimation;
                    ++r;
                } while (q < e && r < samples_per_frame && !stopRequested.load());
                rows_read[i] = r;
                pauseWait();
                emit updateProgress(std::min<std::uint64_t>((x - first0 + 1) + r * i / n, total), total, false);
            }
            // Every channel gets the rows all of them were read for, so the
            // channels of a part stay equally long after a stop or a failure.
            const unsigned rows = *std::min_element(rows_read.begin(), rows_read.end());
            // After a write error the remaining channels are still given their rows of this block;
            // write_failed limits the message to one.
            for (std::size_t i = 0; i < n && rows > 0; ++i)
                if (qrfw_write_samples(writer, static_cast<int>(i), block[i].data(), rows) != QRF_OK && !write_failed) {
                    emitError("Unable to write the file: " + name);
                    write_failed = failed = true;
                }
            pauseWait();
            if (rows > 0) {
                // Four rows from x = 0 with decimation 3 end at sample 9 and move x to 12. If rows
                // is 0, a stop or a failure has occurred, so the outer loop ends although x stays
                // where it is.
                const std::uint64_t last_read = x + std::uint64_t(rows - 1) * decimation;
                emit updateProgress(std::min<std::uint64_t>(last_read + 1 - first0, total), total, false);
                x = last_read + decimation;
            }
        }
        // The writer is finalized after a stop or a failure too, so its handle is not left open.
        if (qrfw_finalize(writer) != QRF_OK && !failed) {
            emitError("Unable to write the file: " + name);
            failed = true;
        }
        firstSample = e;
        ++part;
    }
    qrfr_close(reader);
    emit updateProgress(std::min<std::uint64_t>(x - first0, total), total, true);
}

// ---- ABF ----

qrf2abfThread::qrf2abfThread(const std::string& source, const std::string& destination,
                             const std::vector<int>& channel_list, std::uint64_t first, std::uint64_t last,
                             int decimation_factor, std::uint64_t split_samples, std::uint64_t split_channels)
    : ConverterThread(source, destination, channel_list, first, last, decimation_factor, split_samples,
                      split_channels) {
    // All output files are created before the thread runs, so ExportQueue can show setup errors at
    // once. On this first failure no output exists yet, and only the source may need closing.
    std::string message;
    if (!openSource(reader, fileInfo, message)) {
        if (reader >= 0)
            qrfr_close(reader);
        reader = -1;
        throw std::runtime_error(message);
    }
    // groups() needs a size from 1 up to the limit. Both 0, for no choice made, and larger
    // requests become the limit.
    if (splitChannels == 0 || splitChannels > group_limit)
        splitChannels = group_limit;
    const std::vector<std::vector<int>> all = groups();
    channelGroupCount = static_cast<int>(all.size());
    sampleGroupCount = 1;
    if (splitSamples != 0) {
        const std::uint64_t count = part_count(firstSample, lastSample, decimation, splitSamples);
        sampleGroupCount = static_cast<int>(std::min<std::uint64_t>(count, std::numeric_limits<int>::max()));
    }
    abfFiles.resize(all.size());
    abfHeaders.resize(all.size());
    abfNames.resize(all.size());
    try {
        for (std::size_t g = 0; g < all.size(); ++g) {
            const std::size_t parts = static_cast<std::size_t>(sampleGroupCount);
            // A handle of 0 marks a part that is not open. writeChannelGroup, the catch block and
            // the destructor all depend on this.
            abfFiles[g].assign(parts, 0);
            ABFFileHeader fresh{};
            put_f32(fresh.bytes, ABFH_FILE_VERSION, 2.0f);
            put_f32(fresh.bytes, ABFH_HEADER_VERSION, 2.0f);
            abfHeaders[g].assign(parts, fresh);
            abfNames[g].resize(parts);
            const std::string group_name = channelGroupCount > 1
                                               ? replace_extension_tail(destinationPath, numbered_suffix("cg%03d.abf", g))
                                               : destinationPath;
            for (std::size_t p = 0; p < parts; ++p) {
                const std::string name = sampleGroupCount > 1
                                             ? replace_extension_tail(group_name, numbered_suffix("sg%03d.abf", p))
                                             : group_name;
                abfNames[g][p] = name;
                // Tested before the removal, which would otherwise delete the source.
                if (same_file(name, sourcePath))
                    throw std::runtime_error("Source and destination files must be different.");
                // This overload throws if an existing file cannot be removed, which leads to the
                // cleanup below. A file that is not there is no error.
                std::filesystem::remove(name);
                // The result is not used: a part that fails keeps handle 0 and leaves its message
                // in setup_errors, while the other parts are still prepared.
                openPartFile(all[g], static_cast<int>(g), static_cast<int>(p), name);
            }
        }
    } catch (...) {
        // Nothing was written yet: the files opened so far go again.
        for (std::size_t g = 0; g < abfFiles.size(); ++g)
            for (std::size_t p = 0; p < abfFiles[g].size(); ++p)
                if (abfFiles[g][p] != 0) {
                    int error = 0;
                    ABF_Close(abfFiles[g][p], &error);
                    std::error_code ignored;
                    std::filesystem::remove(abfNames[g][p], ignored);
                }
        // The destructor does not run for an object whose constructor throws, so the source has to
        // be closed here.
        qrfr_close(reader);
        throw;
    }
}

// A handle still held in abfFiles belongs to a part that run() did not reach, so its file has no
// samples and is removed. Parts that were finished or broken off have their slot at 0 and stay on
// disk.
qrf2abfThread::~qrf2abfThread() {
    if (reader >= 0)
        qrfr_close(reader);
    for (std::size_t g = 0; g < abfFiles.size(); ++g)
        for (std::size_t p = 0; p < abfFiles[g].size(); ++p)
            if (abfFiles[g][p] != 0) {
                int error = 0;
                ABF_Close(abfFiles[g][p], &error);
                std::error_code ignored;
                std::filesystem::remove(abfNames[g][p], ignored);
            }
}

// Cuts the list into runs of splitChannels in order, and the second test closes a shorter last
// run: channels 1 to 5 with a size of 2 give {1, 2}, {3, 4} and {5}. The constructor and run()
// must get the same result, because group g is written to the files in abfFiles[g].
std::vector<std::vector<int>> qrf2abfThread::groups() const {
    std::vector<std::vector<int>> all;
    std::vector<int> group;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        group.push_back(channels[i]);
        if (group.size() == splitChannels || i + 1 == channels.size()) {
            all.push_back(group);
            group.clear();
        }
    }
    return all;
}

// Nothing outside can be connected to the object while its constructor runs, so setup errors are
// also stored for ExportQueue to read afterwards.
void qrf2abfThread::fail(const std::string& text, bool setup) {
    if (setup)
        setup_errors.push_back(text);
    emitError(text);
}

// Fills the header, opens the file, then writes the scope settings and annotations. The handle is
// stored only when all steps have worked, so an error exit after the open has to close the file
// itself.
bool qrf2abfThread::openPartFile(const std::vector<int>& group, int g, int p, const std::string& name) {
    ABFFileHeader& h = abfHeaders[static_cast<std::size_t>(g)][static_cast<std::size_t>(p)];
    unsigned char* b = h.bytes;
    const auto count = static_cast<std::int16_t>(group.size());
    ABFH_Initialize(&h);
    put_le16(b, ABFH_OPERATION_MODE, ABF_GAPFREEFILE);
    put_le16(b, ABFH_FILE_TYPE, ABF_ABFFILE);
    put_le16(b, ABFH_DATA_FORMAT, ABF_INTEGERDATA);
    put_le16(b, ABFH_NUM_CHANNELS, count);
    // Kept rows are decimation source periods apart, given here in microseconds: 1e-5 s with
    // decimation 4 gives 40.
    put_f32(b, ABFH_SEQUENCE_INTERVAL, static_cast<float>(decimation * fileInfo.sample_period * 1e6));
    // The episode size counts values, not rows, so it grows with the number of channels.
    put_le32(b, ABFH_SAMPLES_PER_EPISODE, static_cast<std::uint32_t>(count) * block_rows);
    // With range and resolution both 1 their ratio drops out, and the gain set below alone turns
    // stored integers into values.
    put_f32(b, ABFH_ADC_RANGE, 1.0f);
    put_le32(b, ABFH_ADC_RESOLUTION, 1);

    ABFScopeConfig scope{};
    put_le16(scope.bytes, ABFS_SIZE_MARK, ABF_SCOPE_SIZE_MARK);
    ABFH_InitializeScopeConfig(&h, &scope);
    put_le16(scope.bytes, ABFS_TRACE_COUNT, count);

    for (std::size_t i = 0; i < group.size(); ++i) {
        const int channel = group[i] - 1;
        const std::string label = channel_label(reader, channel);
        const std::string channel_name = export_channel_name(label);
        // Clearing the field and copying at most one byte less than its length cuts a long name
        // and keeps a zero at its end.
        std::memset(b + ABFH_CHANNEL_NAME + 10 * i, 0, ABF_CHANNEL_NAME_LEN);
        std::memcpy(b + ABFH_CHANNEL_NAME + 10 * i, channel_name.data(),
                    std::min<std::size_t>(channel_name.size(), ABF_CHANNEL_NAME_LEN - 1));
        const ExportUnit unit = export_unit(label);
        std::memset(b + ABFH_UNITS + 8 * i, 0, ABF_UNITS_LEN);
        std::memcpy(b + ABFH_UNITS + 8 * i, unit.name.data(), std::min<std::size_t>(unit.name.size(), ABF_UNITS_LEN - 1));
        double scale = 1.0;
        qrfr_get_channel_scale(reader, channel, &scale);
        // The place inside the group counts, not the source's channel number: a group of source
        // channels 17 to 20 gets inputs 0 to 3.
        put_le16(b, ABFH_PTOL_MAP + 2 * i, static_cast<std::int16_t>(i));
        put_le16(b, ABFH_SAMPLING_SEQ + 2 * i, static_cast<std::int16_t>(i));
        // Readers of ABF divide by the gain, so it is the inverse of one count's value. A scale of
        // 2e-12 with factor 1e12 gives 1 / 2 = 0.5, and a stored 3 then reads as 6 pA.
        put_f32(b, ABFH_PROGRAMMABLE_GAIN + 4 * i, static_cast<float>(1.0 / (scale * unit.factor)));
        for (std::size_t at : {ABFH_DISPLAY_AMPLIFICATION, ABFH_DISPLAY_OFFSET, ABFH_INSTRUMENT_SCALE,
                               ABFH_SIGNAL_GAIN, ABFH_ADDIT_GAIN})
            put_f32(b, at + 4 * i, 1.0f);
        for (std::size_t at : {ABFH_INSTRUMENT_OFFSET, ABFH_SIGNAL_OFFSET, ABFH_HIGHPASS_FILTER})
            put_f32(b, at + 4 * i, 0.0f);
        put_f32(b, ABFH_LOWPASS_FILTER + 4 * i, 100000.0f);
        b[ABFH_LOWPASS_TYPE + i] = 0;
        b[ABFH_HIGHPASS_TYPE + i] = 0;
        std::memset(b + ABFH_CREATOR_INFO, 0, 16);
        std::memcpy(b + ABFH_CREATOR_INFO, "QRF Exporter", 12);
        put_le16(scope.bytes, ABFS_TRACE + ABFS_TRACE_SIZE * i, 0);
        put_f32(scope.bytes, ABFS_TRACE + ABFS_TRACE_SIZE * i + 10, 1.0f);
        put_f32(scope.bytes, ABFS_TRACE + ABFS_TRACE_SIZE * i + 14, 2.0f);
        put_f32(scope.bytes, ABFS_TRACE + ABFS_TRACE_SIZE * i + 18, 1.0f);
    }

    int file = 0;
    if (!ABF_WriteOpen(name.c_str(), &file, 0, &h, &abfError)) {
        fail(ABF_FAILURE("Error opening abf file. ABF_WriteOpen error code: "), true);
        return false;
    }
    if (!ABF_WriteScopeConfig(file, &h, count, &scope, &abfError)) {
        fail(ABF_FAILURE("Error opening abf file. ABF_WriteScopeConfig error code: "), true);
        int ignored = 0;
        ABF_Close(file, &ignored);
        return false;
    }
    int items = 0;
    qrfr_header_metadata_get_count(reader, &items);
    for (int i = 0; i < items; ++i) {
        int id = -1, size = 0;
        if (qrfr_header_metadata_get_info(reader, i, &id, &size) != QRF_OK || size < 0)
            continue;
        const char* annotation = annotation_name(id);
        if (!annotation)
            continue;
        // The extra byte keeps the text zero-terminated for ABF_WriteStringAnnotation.
        std::vector<char> value(static_cast<std::size_t>(size) + 1, '\0');
        qrfr_header_metadata_get(reader, i, value.data(), size);
        if (!ABF_WriteStringAnnotation(file, &h, annotation, value.data(), &abfError)) {
            fail(ABF_FAILURE("Error opening abf file. ABF_WriteStringAnnotation error code: "), true);
            int ignored = 0;
            ABF_Close(file, &ignored);
            return false;
        }
    }
    abfFiles[static_cast<std::size_t>(g)][static_cast<std::size_t>(p)] = file;
    return true;
}

// Each group reads the whole range again, so the total is the range times the number of groups:
// 1000 samples in 3 groups count up to 3000.
void qrf2abfThread::run() {
    pauseWait();
    const std::uint64_t range = lastSample > firstSample ? lastSample - firstSample : 0;
    const std::uint64_t total = range * static_cast<std::uint64_t>(channelGroupCount);
    const std::vector<std::vector<int>> all = groups();
    for (std::size_t g = 0; g < all.size(); ++g) {
        if (stopRequested.load())
            break;
        // A failed group ends the run. Files of later groups are still open then, and the
        // destructor removes them.
        if (!writeChannelGroup(reader, all[g], firstSample, lastSample, decimation, splitSamples, static_cast<int>(g),
                               channelGroupCount))
            break;
    }
    qrfr_close(reader);
    // Keeps the destructor from closing the handle a second time.
    reader = -1;
    emit updateProgress(progressCurrent, total, true);
}

// Writes one channel group over the range, part by part: x is the next source sample, y the end of
// the current part, and p picks the file. A stop also returns true; run() tests the flag itself
// before the next group.
bool qrf2abfThread::writeChannelGroup(int reader_handle, const std::vector<int>& group, std::uint64_t first,
                                      std::uint64_t end, std::uint32_t d, std::uint64_t split, int g, int group_count) {
    const std::uint64_t range = end > first ? end - first : 0;
    const std::uint64_t total = range * static_cast<std::uint64_t>(group_count);
    const std::size_t c = group.size();
    const std::size_t gi = static_cast<std::size_t>(g);
    std::uint64_t x = first;
    std::size_t p = 0;
    while (x < end && !stopRequested.load()) {
        const std::uint64_t y = part_end(x, end, d, split);
        // A handle of 0 means that openPartFile failed for this part during setup.
        if (p >= abfFiles[gi].size() || abfFiles[gi][p] == 0) {
            const std::string name = p < abfNames[gi].size() ? abfNames[gi][p] : destinationPath;
            emitError("The ABF file " + name + " was not opened.");
            return false;
        }
        const int file = abfFiles[gi][p];
        ABFFileHeader& h = abfHeaders[gi][p];
        std::vector<std::int16_t> buffer(c * block_rows, 0);
        bool read_failed = false;
        while (x < y && !stopRequested.load() && !read_failed) {
            unsigned rows = 0;
            while (x < y && rows < block_rows) {
                for (std::size_t i = 0; i < c; ++i) {
                    short v = 0;
                    if (qrfr_read_i(reader_handle, group[i] - 1, x, 1, &v) != QRF_OK) {
                        read_failed = true;
                        break;
                    }
                    // Values are interleaved by channel: with 3 channels, channel 1 of row 2 sits
                    // at 2 * 3 + 1 = 7, all counted from 0.
                    buffer[rows * c + i] = v;
                }
                // rows is not raised for a row that broke off, so only complete rows are written
                // and the channels stay in step.
                if (read_failed)
                    break;
                ++rows;
                x += d;
            }
            if (!ABF_MultiplexWrite(file, &h, ABF_APPEND, buffer.data(), 0, static_cast<unsigned>(rows * c),
                                    &abfError)) {
                fail(ABF_FAILURE("Write to ABF file failed. ABF_MultiplexWrite error code: "), false);
                int ignored = 0;
                ABF_Close(file, &ignored);
                abfFiles[gi][p] = 0;
                return false;
            }
            // Earlier groups count in full: group 1, the second, at 250 of 1000 samples reports
            // 1250.
            progressCurrent = std::uint64_t(g) * range + (x - first);
            emit updateProgress(progressCurrent, total, false);
            pauseWait();
        }
        if (read_failed)
            emitError("Unable to read the capture file: " + sourcePath);
        // The header is updated after the data, on a stop or a read error too, so that the rows
        // written so far remain usable.
        if (!ABF_UpdateHeader(file, &h, &abfError)) {
            fail(ABF_FAILURE("Unable to update ABF header. ABF_UpdateHeader error code: "), false);
            int ignored = 0;
            ABF_Close(file, &ignored);
            abfFiles[gi][p] = 0;
            return false;
        }
        // Cleared before the close, so that even if ABF_Close fails the destructor neither closes
        // the handle again nor removes the file.
        abfFiles[gi][p] = 0;
        if (!ABF_Close(file, &abfError)) {
            fail(ABF_FAILURE("Unable to close ABF file properly. ABF_Close error code: "), false);
            return false;
        }
        if (read_failed)
            return false;
        progressCurrent = std::min(std::uint64_t(g) * range + (x - first), total);
        emit updateProgress(progressCurrent, total, false);
        // x can differ from y here: with y = 10 and steps of 3 it ends at 12, and after a stop it
        // may lie before y. Parts are counted from y, as part_count assumes.
        x = y;
        ++p;
    }
    return true;
}

/*
 * Serves sample ranges from a capture file. The constructor parses the header, then fills
 * frame_offsets_ and data_end_ from the stored index, or by scanning the frames when that index is
 * absent or fails its checks. A read validates its range, splits it at frame boundaries and has
 * load_frame decode one channel of one frame at a time. Each channel keeps its last decoded frame,
 * so short consecutive reads within a frame decode it once. The raw bytes pass through buffer_,
 * which all channels share.
 */
#include "qrf_reader.h"

#include <algorithm>
#include <cstdio>

#include "pelmora_qrf.h"
#include "qrf_bytes.h"
#include "qrf_format.h"

namespace fmt = qrf_format;

namespace {

// Rounds up, so a partial last frame counts: 2500 samples at 1000 per frame give 3499 / 1000 = 3.
std::uint64_t frames_for(std::uint64_t total, std::uint32_t per_frame)
{
    return per_frame == 0 ? 0 : (total + per_frame - 1) / per_frame;
}

} // namespace

qrf_reader::qrf_reader(std::unique_ptr<qrf_file> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)), status_(QRF_ERR_FILE)
{
    // status_ becomes QRF_OK only at the end of the constructor, so an early return leaves a
    // reader whose reads report the error.
    if (!file_)
        return;
    file_size_ = file_->size();
    const qrf_header_parse parse = qrf_parse_header(*file_, header_);
    if (parse.status != qrf_header_status::ok) {
        status_ = QRF_ERR_FORMAT;
        header_ = qrf_file_header();
        return;
    }
    if (parse.metadata_size_mismatch)
        std::fputs("WARN: bytes_read != total_metadata_size\n", stdout);
    data_start_ = parse.data_start;
    if (header_.index_offset == 0 || !read_index())
        rebuild_index();
    frames_.resize(header_.channels);
    cached_frame_.assign(header_.channels, 0);
    cached_valid_.assign(header_.channels, false);
    status_ = QRF_OK;
}

// Accepts the stored index only as a whole: frame_offsets_ and data_end_ are set after the last
// check, so a refusal leaves nothing half filled for rebuild_index.
bool qrf_reader::read_index()
{
    const std::uint64_t at = header_.index_offset;
    if (at < data_start_ || at > file_size_ || file_size_ - at < fmt::index_count_bytes)
        return false;
    std::uint8_t count_bytes[4];
    if (!file_->read_at(at, count_bytes, sizeof count_bytes))
        return false;
    const std::uint32_t n = qrf_bytes::get_u32le(count_bytes);
    // Bounding the count by the bytes left in the file comes before the allocation it sizes.
    if (n > (file_size_ - at - fmt::index_count_bytes) / fmt::index_entry_bytes)
        return false;
    if (n != frames_for(header_.total_samples, header_.samples_per_frame))
        return false;
    std::vector<std::uint8_t> raw(std::size_t(n) * fmt::index_entry_bytes);
    if (n > 0 && !file_->read_at(at + fmt::index_count_bytes, raw.data(), raw.size()))
        return false;
    std::vector<std::uint64_t> offsets(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        offsets[i] = qrf_bytes::get_u64le(raw.data() + std::size_t(i) * fmt::index_entry_bytes);
        // Offsets must start at data_start_, rise strictly and stay below the index. load_frame
        // takes the next offset as the end of a frame, so this order keeps frame lengths positive.
        const std::uint64_t lower = i == 0 ? data_start_ : offsets[i - 1] + 1;
        if ((i == 0 && offsets[i] != data_start_) || offsets[i] < lower || offsets[i] >= at)
            return false;
    }
    frame_offsets_ = std::move(offsets);
    data_end_ = at;
    return true;
}

// Walks from frame to frame using the end offsets in each frame's table, then settles how many
// samples the frames found stand for. Only the in-memory header is changed.
void qrf_reader::rebuild_index()
{
    std::printf("QRF file %s not finalized properly.  Rebuilding index.\n", name_.c_str());
    std::fflush(stdout);
    rebuilt_ = true;
    frame_offsets_.clear();
    const std::uint64_t channels = header_.channels;
    // A finalized file whose index is damaged still says where its frames end.
    const std::uint64_t limit = (header_.index_offset >= data_start_ && header_.index_offset <= file_size_ &&
                                 header_.index_offset != 0)
                                    ? header_.index_offset
                                    : file_size_;
    const std::uint64_t table_bytes = channels * fmt::frame_table_entry_bytes;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(table_bytes));
    std::uint64_t p = data_start_;
    while (channels > 0 && header_.samples_per_frame > 0) {
        if (p > limit || limit - p < table_bytes || !file_->read_at(p, table.data(), table.size()))
            break;
        // Keep a frame only when its table is consistent and all its bytes are present.
        std::uint64_t previous = table_bytes;
        // Ends count from the frame start and may not fall below the table or the previous end.
        // With two channels the table is 8 bytes; ends 108 and 158 give channel 0 bytes 8 to 107,
        // channel 1 bytes 108 to 157, and a frame length of 158.
        bool consistent = true;
        for (std::uint64_t c = 0; c < channels && consistent; ++c) {
            const std::uint32_t end = qrf_bytes::get_u32le(table.data() + c * fmt::frame_table_entry_bytes);
            consistent = end >= previous;
            previous = end;
        }
        const std::uint64_t length = previous;
        if (!consistent || length == 0 || length > limit - p)
            break;
        frame_offsets_.push_back(p);
        // The length is at least the table size, so the walk moves forward on each pass and must
        // end.
        p += length;
    }
    data_end_ = p;

    const std::uint64_t found = frame_offsets_.size();
    const std::uint64_t stated = header_.total_samples;
    const std::uint64_t stated_frames = frames_for(stated, header_.samples_per_frame);
    if (stated != 0 && stated_frames <= found) {
        // The header's count is trusted when the frames it needs are all present.
        if (stated_frames < found)
            data_end_ = frame_offsets_[static_cast<std::size_t>(stated_frames)];
        frame_offsets_.resize(static_cast<std::size_t>(stated_frames));
    } else {
        // Every frame but the last is full; the last one's count comes from its own
        // bytes, and a last frame that does not parse is dropped.
        header_.total_samples = 0;
        // With 1000 samples per frame and k = 2 as the last frame, a count of 500 gives a total of
        // 2500.
        while (!frame_offsets_.empty()) {
            const std::uint64_t k = frame_offsets_.size() - 1;
            std::uint32_t n = 0;
            if (stored_frame_count(k, n)) {
                header_.total_samples = k * header_.samples_per_frame + n;
                break;
            }
            // The end moves back before the pop, because stored_frame_count takes data_end_ as the
            // end of whichever frame is last.
            data_end_ = frame_offsets_.back();
            frame_offsets_.pop_back();
        }
    }
}

bool qrf_reader::stored_frame_count(std::uint64_t k, std::uint32_t &count)
{
    const std::uint64_t start = frame_offsets_[static_cast<std::size_t>(k)];
    const std::uint64_t stop = k + 1 < frame_offsets_.size() ? frame_offsets_[static_cast<std::size_t>(k) + 1] : data_end_;
    const std::size_t channels = header_.channels;
    const std::size_t table_bytes = channels * fmt::frame_table_entry_bytes;
    if (stop < start || stop - start < table_bytes)
        return false;
    std::vector<std::uint8_t> table(table_bytes);
    if (!file_->read_at(start, table.data(), table.size()))
        return false;
    // Used just to inspect bytes, so it needs no lock or condition to signal.
    const auto codec = qrf_make_frame(&header_, nullptr, nullptr);
    if (!codec)
        return false;
    std::uint32_t lo = 0, hi = 0xffffffffu;
    std::uint64_t begin = table_bytes;
    for (std::size_t c = 0; c < channels; ++c) {
        const std::uint64_t end = qrf_bytes::get_u32le(table.data() + c * fmt::frame_table_entry_bytes);
        if (end < begin || end > stop - start)
            return false;
        buffer_.resize(static_cast<std::size_t>(end - begin));
        std::uint32_t l, h;
        if ((!buffer_.empty() && !file_->read_at(start + begin, buffer_.data(), buffer_.size())) ||
            !codec->stored_count_range(buffer_.data(), buffer_.size(), l, h))
            return false;
        // All channels of a frame hold the same number of samples, so their ranges are
        // intersected: 995 to 1000 and 997 to 1000 leave 997 to 1000, and the count becomes 997.
        lo = std::max(lo, l);
        hi = std::min(hi, h);
        begin = end;
    }
    const std::uint32_t per_frame = header_.samples_per_frame;
    if (lo == 0 || lo > hi || lo > per_frame)
        return false;
    // Every sample up to the last that the bytes show to be real; trailing repeats
    // that may be padding are left out rather than made up.
    count = lo;
    return true;
}

std::uint32_t qrf_reader::frame_sample_count(std::uint64_t k) const
{
    const std::uint32_t per_frame = header_.samples_per_frame;
    // With 2500 samples at 1000 per frame, frame 2 matches and holds 500. With 2000 the quotient
    // is 2, past the last frame 1, which is therefore full. The divisor is nonzero here, since
    // frame_offsets_ stays empty when the frame size is 0.
    if (k == header_.total_samples / per_frame)
        return static_cast<std::uint32_t>(header_.total_samples % per_frame);
    return per_frame;
}

// Leaves frame k of channel c decoded in frames_[c]. Call it without holding lock_, which the
// frame takes itself when it signals the end of decoding.
bool qrf_reader::load_frame(std::size_t c, std::uint64_t k)
{
    if (cached_valid_[c] && cached_frame_[c] == k && frames_[c])
        return true;
    if (k >= frame_offsets_.size())
        return false;
    const std::uint64_t start_of_frame = frame_offsets_[k];
    const std::uint64_t end_of_frame = k + 1 < frame_offsets_.size() ? frame_offsets_[k + 1] : data_end_;
    if (end_of_frame < start_of_frame)
        return false;
    const std::uint64_t room = end_of_frame - start_of_frame;
    const std::uint64_t table_bytes = std::uint64_t(header_.channels) * fmt::frame_table_entry_bytes;
    std::uint64_t begin = table_bytes, end;
    std::uint8_t entries[8];
    // A channel starts where the previous one ends, so entries c - 1 and c are read together.
    // Channel 0 has no predecessor: it starts right after the table, and its end goes into the
    // second half of entries.
    if (c == 0) {
        if (room < fmt::frame_table_entry_bytes || !file_->read_at(start_of_frame, entries + 4, 4))
            return false;
    } else {
        if (room < table_bytes || !file_->read_at(start_of_frame + (c - 1) * fmt::frame_table_entry_bytes, entries, 8))
            return false;
        begin = qrf_bytes::get_u32le(entries);
    }
    end = qrf_bytes::get_u32le(entries + 4);
    if (begin < table_bytes || end < begin || end > room)
        return false;

    // Invalidated before the decode overwrites the samples, so a failure cannot leave the old
    // frame number standing for damaged data.
    cached_valid_[c] = false;
    if (!frames_[c]) {
        frames_[c] = qrf_make_frame(&header_, &lock_, &condition_);
        if (!frames_[c])
            return false;
    }
    buffer_.resize(static_cast<std::size_t>(end - begin));
    if (!buffer_.empty() && !file_->read_at(start_of_frame + begin, buffer_.data(), buffer_.size()))
        return false;
    ++frames_decoded_;
    if (!frames_[c]->decode(buffer_.data(), buffer_.size(), frame_sample_count(k)))
        return false;
    cached_frame_[c] = k;
    cached_valid_[c] = true;
    return true;
}

int qrf_reader::check_range(int channel, std::uint64_t first, std::uint32_t count) const
{
    if (status_ != QRF_OK)
        return status_;
    if (channel < 0 || channel >= header_.channels)
        return QRF_ERR_RANGE;
    // Subtracting instead of adding first and count avoids overflow. With 1000 samples, first 1000
    // with count 0 passes, while first 999 with count 2 fails.
    if (first > header_.total_samples || count > header_.total_samples - first)
        return QRF_ERR_RANGE;
    return QRF_OK;
}

// Copies frame by frame, so on a decoding error out may already hold the samples of earlier
// frames.
int qrf_reader::read(int channel, std::uint64_t first, std::uint32_t count, std::int16_t *out)
{
    if (const int status = check_range(channel, first, count); status != QRF_OK)
        return status;
    if (count > 0 && out == nullptr)
        return QRF_ERR_INVALID_ARGUMENT;
    const std::size_t c = static_cast<std::size_t>(channel);
    const std::uint32_t per_frame = header_.samples_per_frame;
    // A frame size of 0 gets past check_range only with no samples and count 0, so the loop is
    // skipped. Otherwise, at 1000 per frame, first 1500 and count 2000 start at frame 1, sample
    // 500, and copy 500, 1000 and 500.
    std::uint64_t k = per_frame ? first / per_frame : 0;
    std::uint32_t i = per_frame ? static_cast<std::uint32_t>(first % per_frame) : 0;
    while (count > 0) {
        if (!load_frame(c, k))
            return QRF_ERR_FORMAT;
        const qrf_frame &frame = *frames_[c];
        const std::uint32_t available = frame.sample_count() > i ? frame.sample_count() - i : 0;
        const std::uint32_t n = std::min(available, count);
        // A frame with nothing at position i is an error; going on would skip to the next frame
        // and shift the output.
        if (n == 0)
            return QRF_ERR_FORMAT;
        std::copy(frame.data() + i, frame.data() + i + n, out);
        out += n;
        count -= n;
        ++k;
        i = 0;
    }
    return QRF_OK;
}

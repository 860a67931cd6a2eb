/*
 * Buffers samples per channel, compresses them into frames on the calling thread and writes them
 * out in sets of one frame per channel. write_samples fills the last frame of a channel's queue
 * and counts it when full; once every queue has an encoded front, writer_loop passes the fronts to
 * write_set, which writes and pops them. sync_loop flushes behind it, paced by sets_written_. The
 * queues and their counters belong to lock_, and failed_ is sticky: once set, later file writes
 * are skipped but queues still drain. finalize encodes the last short frames, joins both threads,
 * then writes the index and patches the header.
 */
#include "qrf_writer.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "pelmora_qrf.h"
#include "qrf_bytes.h"
#include "qrf_format.h"

namespace fmt = qrf_format;

namespace {

// Largest encoded bytes of n samples in either codec, with room to spare.
std::uint64_t worst_channel_bytes(std::uint64_t n) { return 3 * n + 1024; }

} // namespace

// The constructor does not repeat these checks. At 32800 samples per frame a channel is allowed 3
// * 32800 + 1024 = 99424 bytes plus its table entry, and the sum over the channels must stay below
// 4 GiB. It is computed in 64 bits, where even the largest arguments cannot wrap.
bool qrf_writer::arguments_valid(unsigned version, std::uint16_t channels, std::uint8_t bits,
                                 std::uint32_t samples_per_frame)
{
    if (version != fmt::frame_version_0 && version != fmt::frame_version_1)
        return false;
    if (channels == 0 || samples_per_frame == 0)
        return false;
    if (bits < fmt::min_bits_per_sample || bits > fmt::max_bits_per_sample)
        return false;
    // Every end offset of a frame must fit its uint32 entry.
    const std::uint64_t frame_bytes =
        std::uint64_t(channels) * (fmt::frame_table_entry_bytes + worst_channel_bytes(samples_per_frame));
    return frame_bytes <= 0xffffffffu;
}

// A null file is accepted: frames are then encoded, counted and dropped without being written, and
// no error is reported for it.
qrf_writer::qrf_writer(std::unique_ptr<qrf_file> file, unsigned version, std::uint16_t channels,
                       std::uint8_t value_is_period, double period_or_rate, std::uint8_t bits,
                       std::uint32_t samples_per_frame)
    : file_(std::move(file)), total_patch_offset_(fmt::offset_total_samples),
      index_patch_offset_(fmt::offset_index_offset)
{
    header_.version = static_cast<std::uint8_t>(version);
    header_.channels = channels;
    // The header stores the opposite sense of the argument: 1 (a period) becomes flag 0, and 0 (a
    // rate) becomes flag 1.
    header_.rate_flag = static_cast<std::uint8_t>(value_is_period ^ 1u);
    header_.period_or_rate = period_or_rate;
    header_.bits_per_sample = bits;
    header_.samples_per_frame = samples_per_frame;
    header_.total_samples = 0;
    header_.index_offset = 0;
    header_.scales.assign(channels, 1.0);
    header_.labels.resize(channels);
    for (std::uint16_t c = 0; c < channels; ++c)
        header_.labels[c] = "Ch" + std::to_string(c + 1);
    // The number of queues is fixed from here on, which is why the writer thread may read
    // queues_.size() without the lock.
    queues_.resize(channels);
    complete_.assign(channels, 0);
}

// finalize returns early when it has already run. Otherwise it joins the threads, which must not
// be joinable when their members are destroyed.
qrf_writer::~qrf_writer() { finalize(); }

// A channel out of range, or a call after the start, changes nothing and still returns QRF_OK.
int qrf_writer::set_channel_scale(int channel, double scale)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_ && channel >= 0 && channel < header_.channels)
        header_.scales[static_cast<std::size_t>(channel)] = scale;
    return QRF_OK;
}

int qrf_writer::set_channel_label(int channel, const char *label, int length)
{
    // A null label is allowed only with length 0, and stores an empty label. The length is
    // explicit, so zero bytes inside a label are kept.
    if (length < 0 || (length > 0 && label == nullptr))
        return QRF_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_ && channel >= 0 && channel < header_.channels)
        header_.labels[static_cast<std::size_t>(channel)].assign(label ? label : "", static_cast<std::size_t>(length));
    return QRF_OK;
}

int qrf_writer::add_metadata(int id, const void *data, int size)
{
    if (size < 0 || (size > 0 && data == nullptr))
        return QRF_ERR_INVALID_ARGUMENT;
    // The reserved id is dropped without an error, so the caller cannot tell from the result that
    // nothing was stored.
    if (static_cast<std::uint32_t>(id) == fmt::metadata_id_reserved)
        return QRF_OK;
    std::lock_guard<std::mutex> guard(lock_);
    if (started_)
        return QRF_OK;
    // The block's total must stay a uint32.
    std::uint64_t total = fmt::metadata_count_bytes;
    for (const auto &item : header_.metadata)
        total += fmt::metadata_item_header_bytes + item.data.size();
    if (total + fmt::metadata_item_header_bytes + std::uint64_t(size) > 0xffffffffu)
        return QRF_ERR_INVALID_ARGUMENT;
    qrf_metadata_entry item;
    item.id = static_cast<std::uint32_t>(id);
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    item.data.assign(bytes, bytes + size);
    header_.metadata.push_back(std::move(item));
    return QRF_OK;
}

// Having no file returns false but leaves failed_ alone; only a refused write sets it. Calls never
// overlap: the header goes out before the writer thread exists, and the tail after it has been
// joined.
bool qrf_writer::file_write(const void *data, std::size_t n)
{
    if (!file_ || failed_.load())
        return false;
    if (!file_->write(data, n)) {
        failed_.store(true);
        return false;
    }
    return true;
}

int qrf_writer::start_writing_frames()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (started_ || finalized_)
            return QRF_ERR_INVALID_ARGUMENT;
        // From here the setters leave header_ alone, so it can be serialized below without the
        // lock.
        started_ = true;
    }
    const std::vector<std::uint8_t> bytes = qrf_serialize_header(header_);
    file_write(bytes.data(), bytes.size());
    // The thread starts even when the header could not be written, so that queues keep draining
    // and blocked producers are released.
    writer_thread_ = std::thread(&qrf_writer::writer_loop, this);
    if (file_)
        sync_thread_ = std::thread(&qrf_writer::sync_loop, this);
    return failed_.load() ? QRF_ERR_FILE : QRF_OK;
}

// Leaves an empty frame at the back of the queue, reused if a spare exists. The caller holds
// lock_.
void qrf_writer::append_frame_locked(std::size_t channel)
{
    auto &queue = queues_[channel];
    if (!spare_.empty()) {
        queue.push_back(std::move(spare_.back()));
        spare_.pop_back();
        queue.back()->clear_for_reuse();
    } else {
        // Nothing waits on single frames: the writer thread is woken per complete set.
        queue.push_back(qrf_make_frame(&header_, &lock_, nullptr));
        queue.back()->reserve(header_.samples_per_frame);
    }
    // Testing for equality counts a queue once, as it crosses the limit; further growth does not
    // count again. write_set makes the matching test before it pops.
    if (queue.size() == fmt::writer_queue_limit + 1)
        ++queues_over_limit_;
}

void qrf_writer::frame_complete_locked(std::size_t channel, bool &set_ready)
{
    // Only a channel's first waiting frame makes it ready. With two channels, two frames on
    // channel 0 leave channels_ready_ at 1; the first on channel 1 raises it to 2 and reports a
    // set.
    if (complete_[channel]++ == 0 && ++channels_ready_ == queues_.size())
        set_ready = true;
}

// Before the start this is an error, but after a stop the samples are dropped with QRF_OK. The
// limit is checked once on entry, so one large call may queue several frames. A single channel
// running ahead is not held back: a thread that feeds channels in turn would otherwise block
// before it could complete the set.
int qrf_writer::write_samples(int channel, const std::int16_t *samples, std::uint32_t count)
{
    if (channel < 0 || channel >= header_.channels || (count > 0 && samples == nullptr))
        return QRF_ERR_INVALID_ARGUMENT;
    bool set_ready = false;
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!started_)
            return QRF_ERR_INVALID_ARGUMENT;
        if (stop_requested_)
            return QRF_OK;
        // Back-pressure: wait while every channel's queue holds more than the limit.
        auto may_go = [this] { return stop_requested_ || queues_over_limit_ < queues_.size(); };
        if (!may_go()) {
            ++waiting_producers_;
            room_.wait(guard, may_go);
            --waiting_producers_;
        }
        if (stop_requested_)
            return QRF_OK;
        const std::size_t c = static_cast<std::size_t>(channel);
        auto &queue = queues_[c];
        if (queue.empty())
            append_frame_locked(c);
        const std::uint32_t per_frame = header_.samples_per_frame;
        while (count > 0) {
            qrf_frame &frame = *queue.back();
            // Room is never 0 here, because a full frame is at once followed by an empty one. With
            // 32800 per frame and calls of 4096, the ninth call finds 32768 samples, puts 32 into
            // this frame and 4064 into the next.
            const std::uint32_t room = per_frame - frame.sample_count();
            const std::uint32_t n = room < count ? room : count;
            frame.append(samples, n);
            samples += n;
            count -= n;
            if (frame.sample_count() == per_frame) {
                frame.encode();
                frame_complete_locked(c, set_ready);
                append_frame_locked(c);
            }
        }
    }
    if (set_ready)
        set_ready_.notify_one();
    return failed_.load() ? QRF_ERR_FILE : QRF_OK;
}

// A channel out of range, negative ones included, makes at() throw std::out_of_range.
std::size_t qrf_writer::queued_frames(int channel)
{
    std::lock_guard<std::mutex> guard(lock_);
    return queues_.at(static_cast<std::size_t>(channel)).size();
}

// Returns the shared length of the front frames, or 0 when a front is absent, not encoded, empty
// or of another length than the rest.
std::uint32_t qrf_writer::common_front_count_locked() const
{
    std::uint32_t common = 0;
    for (std::size_t c = 0; c < queues_.size(); ++c) {
        const auto &queue = queues_[c];
        if (queue.empty() || !queue.front()->is_encoded())
            return 0;
        const std::uint32_t n = queue.front()->sample_count();
        if (c == 0)
            common = n;
        else if (n != common)
            return 0;
    }
    return common;
}

void qrf_writer::writer_loop()
{
    fronts_.resize(queues_.size());
    for (;;) {
        std::uint32_t common;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // A stop does not end the loop while complete sets remain: common is computed first,
            // and only 0 together with a stop returns.
            set_ready_.wait(guard, [this] { return stop_requested_ || channels_ready_ == queues_.size(); });
            common = channels_ready_ == queues_.size() ? common_front_count_locked() : 0;
            if (common == 0) {
                // Unequal or empty fronts are only encoded by finalize: the last sets are out.
                if (stop_requested_)
                    return;
                set_ready_.wait(guard, [this] { return stop_requested_; });
                continue;
            }
            // The pointers stay valid without the lock, since producers only push at the back and
            // only this thread pops.
            for (std::size_t c = 0; c < queues_.size(); ++c)
                fronts_[c] = queues_[c].front().get();
        }
        write_set(common);
    }
}

void qrf_writer::write_set(std::uint32_t common)
{
    const std::size_t channels = queues_.size();
    // Only this thread touches complete front frames, so they are written unlocked.
    if (file_ && !failed_.load() && common < header_.samples_per_frame) {
        // A short set is the last one: the header gets the final count first, so
        // that a finalize cut short still tells a reader how long the last frame is.
        std::vector<std::uint8_t> total;
        qrf_bytes::put_u64le(total, header_.total_samples + common);
        if (!file_->write_at(total_patch_offset_, total.data(), total.size()))
            failed_.store(true);
    }
    if (file_ && !failed_.load()) {
        // The offset is taken before the table is written, so an index entry points at the table
        // in front of the set.
        frame_offsets_.push_back(file_->position());
        table_.clear();
        // Entries are end offsets counted from the start of the table. With two channels, 4-byte
        // entries and frames of 100 and 60 bytes, they are 108 and 168.
        std::uint64_t end = std::uint64_t(fmt::frame_table_entry_bytes) * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            end += fronts_[c]->size();
            qrf_bytes::put_u32le(table_, static_cast<std::uint32_t>(end));
        }
        file_write(table_.data(), table_.size());
    }
    // Only this thread changes the total while it runs; finalize reads it after the join.
    header_.total_samples += common;
    for (std::size_t c = 0; c < channels; ++c) {
        if (file_ && !failed_.load() && !fronts_[c]->write(*file_))
            failed_.store(true);
        std::unique_ptr<qrf_frame> done;
        bool wake;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto &queue = queues_[c];
            if (queue.size() == fmt::writer_queue_limit + 1)
                --queues_over_limit_;
            if (--complete_[c] == 0)
                --channels_ready_;
            done = std::move(queue.front());
            queue.pop_front();
            // The spare list is capped at two frames per channel. A frame beyond that stays in
            // done and is freed after the lock is released.
            if (spare_.size() < 2 * channels)
                spare_.push_back(std::move(done));
            wake = waiting_producers_.load() > 0 && queues_over_limit_ < channels;
        }
        done.reset();
        if (wake)
            room_.notify_all();
    }
    sets_written_.fetch_add(1);
    // Taking the lock and releasing it keeps the wake-up from being lost: sync_loop is then either
    // before its check of sets_written_ or already waiting.
    if (file_) {
        { std::lock_guard<std::mutex> guard(sync_lock_); }
        sync_wanted_.notify_one();
    }
}

void qrf_writer::sync_loop()
{
    // At most one sync per interval; finalize makes the rest durable itself.
    constexpr auto interval = std::chrono::milliseconds(500);
    std::unique_lock<std::mutex> guard(sync_lock_);
    for (;;) {
        sync_wanted_.wait(guard, [this] { return sync_stop_ || sets_written_.load() > sets_synced_; });
        if (sync_stop_)
            return;
        // Read before the flush, so a set written while the flush runs is not taken for durable
        // and brings another round. The lock is released meanwhile, so write_set is not held up.
        const std::uint64_t target = sets_written_.load();
        guard.unlock();
        if (!failed_.load() && !file_->flush())
            failed_.store(true);
        guard.lock();
        sets_synced_ = target;
        sync_wanted_.wait_for(guard, interval, [this] { return sync_stop_; });
    }
}

// Repeated calls return the result of the first. The order matters: last frames, stop, writer
// thread, sync thread, and only then the tail, when no other thread uses the file.
int qrf_writer::finalize()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (finalized_)
            return failed_.load() ? QRF_ERR_FILE : QRF_OK;
    }
    bool started;
    {
        std::lock_guard<std::mutex> guard(lock_);
        started = started_;
    }
    if (!started) {
        if (!file_) {
            std::lock_guard<std::mutex> guard(lock_);
            finalized_ = true;
            return failed_.load() ? QRF_ERR_FILE : QRF_OK;
        }
        start_writing_frames(); // a file finalized before any frame still gets its header
    }

    {
        std::lock_guard<std::mutex> guard(lock_);
        bool ignored = false;
        for (std::size_t c = 0; c < queues_.size(); ++c) {
            auto &queue = queues_[c];
            // The back frame of a started queue is never full, so this encodes the remainder even
            // if it is empty. Of 250 samples at 100 per frame, the last 50 are encoded here.
            if (!queue.empty() && queue.back()->sample_count() < header_.samples_per_frame) {
                queue.back()->encode();
                frame_complete_locked(c, ignored);
            }
        }
        // Set under the same lock as the last encodes, so the writer thread cannot see the stop
        // without also seeing those frames.
        stop_requested_ = true;
    }
    set_ready_.notify_all();
    room_.notify_all();
    if (writer_thread_.joinable())
        writer_thread_.join();
    {
        std::lock_guard<std::mutex> guard(sync_lock_);
        sync_stop_ = true;
    }
    sync_wanted_.notify_all();
    if (sync_thread_.joinable())
        sync_thread_.join();

    if (file_ && !failed_.load()) {
        header_.index_offset = file_->position();
        std::vector<std::uint8_t> tail;
        qrf_bytes::put_u32le(tail, static_cast<std::uint32_t>(frame_offsets_.size()));
        for (std::uint64_t offset : frame_offsets_)
            qrf_bytes::put_u64le(tail, offset);
        tail.insert(tail.end(), fmt::magic, fmt::magic + fmt::trailer_size);
        file_write(tail.data(), tail.size());
        // The flush before the patches makes frames and index durable before the header refers to
        // them; the one after makes the patches durable.
        std::vector<std::uint8_t> total, index;
        qrf_bytes::put_u64le(total, header_.total_samples);
        qrf_bytes::put_u64le(index, header_.index_offset);
        // The index offset goes last: a file whose patch did not complete still reads as unfinalized.
        if (!failed_.load() && (!file_->flush() || !file_->write_at(total_patch_offset_, total.data(), total.size()) ||
                                !file_->write_at(index_patch_offset_, index.data(), index.size()) ||
                                !file_->flush()))
            failed_.store(true);
    }
    // A file deleted while it was written holds the recording nowhere.
    if (file_ && file_->unlinked())
        failed_.store(true);
    file_.reset();
    std::lock_guard<std::mutex> guard(lock_);
    finalized_ = true;
    return failed_.load() ? QRF_ERR_FILE : QRF_OK;
}

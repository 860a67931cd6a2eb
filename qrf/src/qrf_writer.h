// Writes one capture file while a recording runs: frames are compressed on the
// caller's thread and appended, one complete frame set at a time, by a writer
// thread of its own; a bounded queue per channel holds back callers that run
// ahead of the disk. The writer thread is woken only when a set is complete and
// writes it at once; a sync thread makes what was written durable meanwhile, so
// that waiting for the disk never holds a complete set back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qrf_file.h"
#include "qrf_frame.h"
#include "qrf_header.h"

class qrf_writer {
public:
    // file: where the capture goes (the writer owns it). The header is set up for
    // frame version 0 or 1; the caller checks the arguments with arguments_valid().
    qrf_writer(std::unique_ptr<qrf_file> file, unsigned version, std::uint16_t channels,
               std::uint8_t value_is_period, double period_or_rate, std::uint8_t bits,
               std::uint32_t samples_per_frame);
    ~qrf_writer();
    qrf_writer(const qrf_writer &) = delete;
    qrf_writer &operator=(const qrf_writer &) = delete;

    static bool arguments_valid(unsigned version, std::uint16_t channels, std::uint8_t bits,
                                std::uint32_t samples_per_frame);

    // These take effect only before start_writing_frames(); results are QRF_ codes.
    int set_channel_scale(int channel, double scale);
    int set_channel_label(int channel, const char *label, int length);
    int add_metadata(int id, const void *data, int size);

    // Writes the header and starts the writer thread.
    int start_writing_frames();
    // Appends samples to a channel, blocking while every channel's queue is full.
    int write_samples(int channel, const std::int16_t *samples, std::uint32_t count);
    // Writes the remaining frames, the index and the trailer, patches the header,
    // flushes to the disk and closes the file. Non-zero when any write failed.
    int finalize();

    // Inspection (tests).
    const qrf_file_header &header() const { return header_; }
    bool failed() const { return failed_.load(); }
    // Frames queued for a channel, the frame being filled included.
    std::size_t queued_frames(int channel);
    // Callers of write_samples held back by a full set of queues right now.
    int waiting_producers() const { return waiting_producers_.load(); }
    // Frame sets written to the file so far.
    std::uint64_t sets_written() const { return sets_written_.load(); }

private:
    std::uint32_t common_front_count_locked() const;
    void writer_loop();
    void sync_loop();
    void write_set(std::uint32_t common);
    bool file_write(const void *data, std::size_t n);
    void append_frame_locked(std::size_t channel);
    void frame_complete_locked(std::size_t channel, bool &set_ready);

    std::unique_ptr<qrf_file> file_;
    qrf_file_header header_;
    std::vector<std::uint64_t> frame_offsets_;
    std::vector<std::deque<std::unique_ptr<qrf_frame>>> queues_;
    std::vector<std::uint32_t> complete_;    // encoded frames per queue
    std::size_t channels_ready_ = 0;         // queues with an encoded front frame
    std::vector<std::unique_ptr<qrf_frame>> spare_; // written frames, for reuse
    std::vector<qrf_frame *> fronts_;        // writer thread: the set being written
    std::vector<std::uint8_t> table_;        // writer thread: its end-offset table
    std::size_t queues_over_limit_ = 0;
    const std::uint64_t total_patch_offset_;
    const std::uint64_t index_patch_offset_;
    bool stop_requested_ = false;
    bool started_ = false;
    bool finalized_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<int> waiting_producers_{0};
    std::atomic<std::uint64_t> sets_written_{0};
    std::thread writer_thread_;
    std::thread sync_thread_;
    std::mutex lock_;
    std::condition_variable set_ready_;  // writer thread: a complete set or stop
    std::condition_variable room_;       // producers: a queue dropped below the limit
    // Sync thread state, under sync_lock_.
    std::mutex sync_lock_;
    std::condition_variable sync_wanted_;
    std::uint64_t sets_synced_ = 0;
    bool sync_stop_ = false;
};

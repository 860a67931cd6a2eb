// Opens one capture file and serves random reads of any channel's samples. A file
// that was never finalized is read by walking its frames. Every length, offset and
// count taken from the file is checked against the file's size before it is used.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qrf_file.h"
#include "qrf_frame.h"
#include "qrf_header.h"

class qrf_reader {
public:
    // file may be null (the file could not be opened); name is used in the notice
    // printed when the index is rebuilt.
    qrf_reader(std::unique_ptr<qrf_file> file, std::string name);
    ~qrf_reader() = default;
    qrf_reader(const qrf_reader &) = delete;
    qrf_reader &operator=(const qrf_reader &) = delete;

    // QRF_OK when the header was read, else QRF_ERR_FILE or QRF_ERR_FORMAT.
    int status() const { return status_; }
    const qrf_file_header &header() const { return header_; }
    const std::vector<std::uint64_t> &frame_offsets() const { return frame_offsets_; }
    bool index_rebuilt() const { return rebuilt_; }
    std::uint64_t frames_decoded() const { return frames_decoded_; }

    // Copies count samples of a channel from sample first on; QRF_ERR_RANGE beyond
    // total_samples, QRF_ERR_FORMAT when a frame on the way is damaged.
    int read(int channel, std::uint64_t first, std::uint32_t count, std::int16_t *out);
    // The checks of read() that need no data: QRF_OK when the range can be read.
    int check_range(int channel, std::uint64_t first, std::uint32_t count) const;

private:
    bool read_index();
    void rebuild_index();
    // The sample count of frame k as its stored bytes tell it.
    bool stored_frame_count(std::uint64_t k, std::uint32_t &count);
    bool load_frame(std::size_t channel, std::uint64_t k);
    std::uint32_t frame_sample_count(std::uint64_t k) const;

    std::unique_ptr<qrf_file> file_;
    std::string name_;
    int status_;
    qrf_file_header header_;
    std::uint64_t file_size_ = 0;
    std::uint64_t data_start_ = 0;
    std::uint64_t data_end_ = 0; // end of the last frame's bytes
    std::vector<std::uint64_t> frame_offsets_;
    std::vector<std::unique_ptr<qrf_frame>> frames_;
    std::vector<std::uint64_t> cached_frame_;
    std::vector<bool> cached_valid_;
    std::vector<std::uint8_t> buffer_;
    bool rebuilt_ = false;
    std::uint64_t frames_decoded_ = 0;
    std::mutex lock_;
    std::condition_variable condition_;
};

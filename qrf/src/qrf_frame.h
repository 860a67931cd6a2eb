// The frame interface: the samples of one channel in one frame, encoded by the
// writer and decoded by the reader through one of the two frame codecs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qrf_header.h"

class qrf_file;

class qrf_frame {
public:
    qrf_frame(const qrf_file_header *header, std::mutex *owner_lock, std::condition_variable *owner_condition)
        : header(header), owner_lock(owner_lock), owner_condition(owner_condition)
    {
    }
    qrf_frame(const qrf_frame &) = delete;
    qrf_frame &operator=(const qrf_frame &) = delete;
    virtual ~qrf_frame() = default;

    // Decodes one stored frame of this channel into count samples, then sets `encoded`
    // under owner_lock and wakes the owner's waiters. False when the bytes do not hold
    // exactly count well-formed samples; the samples are then not to be used.
    virtual bool decode(const std::uint8_t *bytes, std::size_t size, std::uint32_t count) = 0;
    // Sample i, i below the decoded count.
    virtual std::int16_t get(std::uint32_t i) const { return samples[i]; }
    // Compresses `samples` into the encoded bytes, sets `encoded` and wakes the owner's
    // waiters. The caller holds owner_lock.
    virtual void encode() = 0;
    // Byte length of the encoded bytes; 0 before encode().
    virtual std::uint32_t size() const = 0;
    // Writes the encoded bytes at the file's current position.
    virtual bool write(qrf_file &file) const = 0;
    // The sample counts [lo, hi] that one stored frame of this channel may hold, from
    // its bytes alone; false when the bytes are no well-formed frame.
    virtual bool stored_count_range(const std::uint8_t *bytes, std::size_t size, std::uint32_t &lo,
                                    std::uint32_t &hi) const = 0;

    // Writer side: appends samples (caller holds owner_lock).
    void reserve(std::uint32_t n) { samples.reserve(n); }
    // Empties a written frame for the next frame period, keeping its storage.
    void clear_for_reuse()
    {
        samples.clear();
        encoded = false;
    }
    void append(const std::int16_t *values, std::size_t n) { samples.insert(samples.end(), values, values + n); }
    std::uint32_t sample_count() const { return static_cast<std::uint32_t>(samples.size()); }
    const std::int16_t *data() const { return samples.data(); }
    // Guarded by owner_lock.
    bool is_encoded() const { return encoded; }

protected:
    void notify_encoded_locked()
    {
        encoded = true;
        if (owner_condition)
            owner_condition->notify_all();
    }
    void notify_decoded()
    {
        if (owner_lock) {
            std::lock_guard<std::mutex> guard(*owner_lock);
            encoded = true;
        } else {
            encoded = true;
        }
        if (owner_condition)
            owner_condition->notify_all();
    }

    const qrf_file_header *header;
    std::vector<std::int16_t> samples;
    std::mutex *owner_lock;
    std::condition_variable *owner_condition;
    bool encoded = false;
};

// Makes the frame of the header's version (0 or 1); null for any other version.
std::unique_ptr<qrf_frame> qrf_make_frame(const qrf_file_header *header, std::mutex *owner_lock,
                                          std::condition_variable *owner_condition);

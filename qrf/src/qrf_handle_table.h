// A process-wide table of owned objects behind int handles.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "pelmora_qrf.h"

// Slots are read without the lock; registration and release take it, but the lock
// is never held while an object is built (building opens a file, which may take
// long), so one slow open does not hold back the others: registration reserves the
// lowest free slot, builds the object unlocked, then fills or frees the slot. A
// handle's finalize or close must not overlap other calls on the same handle.
template <class T, int Slots> class qrf_handle_table {
public:
    constexpr qrf_handle_table() = default;
    ~qrf_handle_table()
    {
        for (auto &slot : slots_)
            delete slot.exchange(nullptr);
    }
    qrf_handle_table(const qrf_handle_table &) = delete;
    qrf_handle_table &operator=(const qrf_handle_table &) = delete;

    // Builds the object (make(error) -> unique_ptr<T>, may be null) only once a slot is
    // reserved, so that a full table creates no file. Returns the handle, or -1.
    template <class Make> int add(Make &&make, int &error)
    {
        int h = -1;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Every slot below lowest_free_ is taken or reserved.
            for (int i = lowest_free_; i < Slots; ++i) {
                if (!reserved_[static_cast<std::size_t>(i)] &&
                    slots_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed) == nullptr) {
                    h = i;
                    break;
                }
            }
            if (h < 0) {
                lowest_free_ = Slots;
                error = QRF_ERR_TABLE_FULL;
                return -1;
            }
            reserved_[static_cast<std::size_t>(h)] = true;
            lowest_free_ = h + 1;
        }
        std::unique_ptr<T> object;
        try {
            object = make(error);
        } catch (...) {
            release(h);
            throw;
        }
        if (!object) {
            release(h);
            return -1;
        }
        std::lock_guard<std::mutex> guard(lock_);
        reserved_[static_cast<std::size_t>(h)] = false;
        slots_[static_cast<std::size_t>(h)].store(object.release(), std::memory_order_release);
        return h;
    }

    T *find(int handle) const
    {
        if (static_cast<unsigned>(handle) >= static_cast<unsigned>(Slots))
            return nullptr;
        return slots_[static_cast<std::size_t>(handle)].load(std::memory_order_acquire);
    }

    void clear(int handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        slots_[static_cast<std::size_t>(handle)].store(nullptr, std::memory_order_release);
        lowest_free_ = std::min(lowest_free_, handle);
    }

private:
    void release(int h)
    {
        std::lock_guard<std::mutex> guard(lock_);
        reserved_[static_cast<std::size_t>(h)] = false;
        lowest_free_ = std::min(lowest_free_, h);
    }

    std::mutex lock_;
    int lowest_free_ = 0;          // guarded by lock_
    std::array<bool, Slots> reserved_{}; // guarded by lock_: slots whose object is being built
    std::array<std::atomic<T *>, Slots> slots_{};
};

// The capture-file library's file interface: 64-bit positions, checked reads and
// writes, and a flush to the disk. A POSIX file and an in-memory file implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class qrf_file {
public:
    virtual ~qrf_file() = default;
    // Writes all n bytes at the current position and advances it; false on any failure.
    virtual bool write(const void *data, std::size_t n) = 0;
    // Writes all n bytes at an absolute position; the current position is unchanged.
    virtual bool write_at(std::uint64_t position, const void *data, std::size_t n) = 0;
    // Reads exactly n bytes at an absolute position; false when fewer are there.
    virtual bool read_at(std::uint64_t position, void *data, std::size_t n) = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t size() = 0;
    // Makes everything written so far durable.
    virtual bool flush() = 0;
    // True when the file no longer has a name on disk (deleted while open), so
    // that nothing written to it can be found again.
    virtual bool unlinked() { return false; }
};

// A file on disk. A writer creates it and holds an exclusive open-file-description
// lock on it until it is closed; a reader opens it with a shared lock, which fails
// while a writer holds the file. Only regular files are taken: a FIFO, device or
// directory is refused without blocking.
class qrf_posix_file final : public qrf_file {
public:
    // Creates (or replaces) the file for writing and syncs its folder, so that the new
    // entry survives a power loss; null when it cannot be created, is not a regular
    // file, or another writer or reader holds it.
    static std::unique_ptr<qrf_posix_file> create(const std::string &path);
    // Opens an existing file for reading; null when it is missing, unreadable or held by a writer.
    static std::unique_ptr<qrf_posix_file> open_read(const std::string &path);
    ~qrf_posix_file() override;

    bool write(const void *data, std::size_t n) override;
    bool write_at(std::uint64_t position, const void *data, std::size_t n) override;
    bool read_at(std::uint64_t position, void *data, std::size_t n) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() override;
    bool flush() override;
    bool unlinked() override;

private:
    explicit qrf_posix_file(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t position_ = 0;
};

// A file in memory, for tests and for parsing byte strings. Its bytes live in a
// shared buffer that the creator can keep and inspect after the file is destroyed.
class qrf_memory_file : public qrf_file {
public:
    struct storage {
        std::mutex lock;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> snapshot()
        {
            std::lock_guard<std::mutex> guard(lock);
            return bytes;
        }
    };

    qrf_memory_file() : storage_(std::make_shared<storage>()) {}
    explicit qrf_memory_file(std::shared_ptr<storage> s) : storage_(std::move(s)) {}
    explicit qrf_memory_file(std::vector<std::uint8_t> bytes) : storage_(std::make_shared<storage>())
    {
        storage_->bytes = std::move(bytes);
    }
    const std::shared_ptr<storage> &shared_storage() const { return storage_; }

    bool write(const void *data, std::size_t n) override;
    bool write_at(std::uint64_t position, const void *data, std::size_t n) override;
    bool read_at(std::uint64_t position, void *data, std::size_t n) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() override;
    bool flush() override { return true; }

private:
    std::shared_ptr<storage> storage_;
    std::uint64_t position_ = 0;
};

// A read-only view of bytes owned by the caller (the fuzz target's input).
class qrf_span_file final : public qrf_file {
public:
    qrf_span_file(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool write(const void *, std::size_t) override { return false; }
    bool write_at(std::uint64_t, const void *, std::size_t) override { return false; }
    bool read_at(std::uint64_t position, void *data, std::size_t n) override;
    std::uint64_t position() const override { return 0; }
    std::uint64_t size() override { return size_; }
    bool flush() override { return false; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

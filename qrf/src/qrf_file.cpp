/*
 * Implements the file interface over a POSIX descriptor, a shared memory buffer and a read-only
 * span. Disk files pass through one opening helper that keeps regular files only, and are then
 * locked before any content is read or emptied. Transfers at a position either complete in full or
 * return false. Sequential writes go through the same positioned path and move the stored position
 * only after success.
 */
#include "qrf_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// F_OFD_SETLK does not wait: a conflicting lock makes this return false at once. The lock belongs
// to the open file description, so two separate opens conflict even within one process.
bool lock_whole_file(int fd, short type)
{
    struct flock fl;
    // Open-file-description locks require l_pid to be 0, which the clearing provides.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0; // to the end, however the file grows
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool pwrite_all(int fd, const std::uint8_t *p, std::size_t n, off_t at)
{
    // One pwrite may store only part of the data. If 60 of 100 bytes go out, the pointer and
    // offset move on by 60 and the next round writes 40. A signal before any transfer just repeats
    // the call.
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, p, n, at);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress counts as failure, otherwise the loop could run forever.
        if (done == 0)
            return false;
        p += done;
        n -= static_cast<std::size_t>(done);
        at += done;
    }
    return true;
}

// Opens without blocking (a FIFO would otherwise wait for its other end) and keeps
// the descriptor only for a regular file, switched back to blocking I/O.
int open_regular(const std::string &path, int flags, mode_t mode = 0)
{
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sync_folder_of(const std::string &path)
{
    const std::string::size_type slash = path.find_last_of('/');
    // The folder of "a/b.qrf" is "a", that of "b.qrf" is "." and that of "/b.qrf" is "/", where
    // cutting at the slash would leave an empty path.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A file system that cannot sync folders (EINVAL) has nothing to make durable.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

} // namespace

std::unique_ptr<qrf_posix_file> qrf_posix_file::create(const std::string &path)
{
    // Not O_TRUNC: the lock must be held before an existing file is emptied.
    const int fd = open_regular(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return nullptr;
    // The steps run left to right and stop at the first failure, so a file locked elsewhere is
    // closed with its content intact.
    if (!lock_whole_file(fd, F_WRLCK) || ::ftruncate(fd, 0) != 0 || !sync_folder_of(path)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<qrf_posix_file>(new qrf_posix_file(fd));
}

std::unique_ptr<qrf_posix_file> qrf_posix_file::open_read(const std::string &path)
{
    const int fd = open_regular(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    if (!lock_whole_file(fd, F_RDLCK)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<qrf_posix_file>(new qrf_posix_file(fd));
}

// Closing the descriptor also releases the lock, so the object must live as long as the file is to
// stay held.
qrf_posix_file::~qrf_posix_file() { ::close(fd_); }

bool qrf_posix_file::write(const void *data, std::size_t n)
{
    if (!pwrite_all(fd_, static_cast<const std::uint8_t *>(data), n, static_cast<off_t>(position_)))
        return false;
    // After a failed write the position stays put, so the next write starts at the same place.
    position_ += n;
    return true;
}

bool qrf_posix_file::write_at(std::uint64_t position, const void *data, std::size_t n)
{
    return pwrite_all(fd_, static_cast<const std::uint8_t *>(data), n, static_cast<off_t>(position));
}

bool qrf_posix_file::read_at(std::uint64_t position, void *data, std::size_t n)
{
    auto *p = static_cast<std::uint8_t *>(data);
    off_t at = static_cast<off_t>(position);
    while (n > 0) {
        const ssize_t done = ::pread(fd_, p, n, at);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // End of file before n bytes is a failure, though the bytes read so far are already in the
        // caller's buffer.
        if (done == 0)
            return false;
        p += done;
        n -= static_cast<std::size_t>(done);
        at += done;
    }
    return true;
}

std::uint64_t qrf_posix_file::size()
{
    struct stat st;
    // A failed query is reported as size 0, the same as an empty file.
    if (::fstat(fd_, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool qrf_posix_file::flush() { return ::fsync(fd_) == 0; }

bool qrf_posix_file::unlinked()
{
    struct stat st;
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

bool qrf_memory_file::write(const void *data, std::size_t n)
{
    if (!write_at(position_, data, n))
        return false;
    position_ += n;
    return true;
}

bool qrf_memory_file::write_at(std::uint64_t position, const void *data, std::size_t n)
{
    std::lock_guard<std::mutex> guard(storage_->lock);
    auto &bytes = storage_->bytes;
    // Writing past the end grows the buffer and fills any gap with zeros: 4 bytes at position 10
    // of a 6-byte file make it 14 long, with bytes 6 to 9 zero.
    if (position + n > bytes.size())
        bytes.resize(position + n);
    if (n > 0)
        std::memcpy(bytes.data() + position, data, n);
    return true;
}

bool qrf_memory_file::read_at(std::uint64_t position, void *data, std::size_t n)
{
    std::lock_guard<std::mutex> guard(storage_->lock);
    const auto &bytes = storage_->bytes;
    // Comparing n with the bytes left avoids a sum that could wrap. The position test must come
    // first to keep the subtraction from going below zero.
    if (position > bytes.size() || n > bytes.size() - position)
        return false;
    if (n > 0)
        std::memcpy(data, bytes.data() + position, n);
    return true;
}

std::uint64_t qrf_memory_file::size()
{
    std::lock_guard<std::mutex> guard(storage_->lock);
    return storage_->bytes.size();
}

bool qrf_span_file::read_at(std::uint64_t position, void *data, std::size_t n)
{
    // With 10 bytes and position 4, 6 are left, so a request for 7 is refused and nothing is
    // copied.
    if (position > size_ || n > size_ - position)
        return false;
    if (n > 0)
        std::memcpy(data, data_ + position, n);
    return true;
}

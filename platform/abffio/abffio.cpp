// The C interface of abffio.h: a table of files open for writing, each kept as
// its settings, counts and pending sections, with a bounded set of open
// descriptors so that any number of files can be open at once.
#include "abffio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "abf_bytes.h"
#include "abf_layout.h"

namespace pelmora::abf {
namespace {

constexpr std::size_t kMaxOpenFiles = 100000;
// A target rather than a hard cap: registerDescriptor goes above it when the other files are busy.
constexpr std::size_t kMaxDescriptors = 32;
constexpr std::uint64_t kMaxSamples = INT32_MAX;  // the header's sample count is 32-bit

// One file from ABF_WriteOpen to ABF_Close. Samples go to disk as they arrive, while the scope and
// the annotations wait here until writeSections runs. A call that still holds a pointer can
// outlive the table entry, and closed tells it so.
struct File {
    std::mutex m;                // serialises the calls on this file
    std::string path;
    // Device and inode as seen at creation, to recognise the file when ensureDescriptor opens the
    // path again.
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;                 // guarded by m; the registry tracks which files hold one
    bool closed = false;
    Settings settings;
    FileStamp stamp;
    std::uint64_t samples = 0;
    std::optional<std::array<std::uint8_t, ABF_SCOPE_RECORD_SIZE>> scope;
    std::vector<std::string> annotations;
};

// State shared by all calls, guarded by m. The lock order is a file's mutex first and this one
// second. registerDescriptor has to go the other way and therefore only tries the file's mutex.
struct Library {
    std::mutex m;
    std::map<int, std::shared_ptr<File>> files;
    // Only grows, so a stale number cannot come to mean another file; opening fails once it
    // reaches INT_MAX.
    int next = 1;
    std::list<std::shared_ptr<File>> withDescriptor;  // most recently used first
};

Library& library() {
    static Library lib;
    return lib;
}

// The false returned here becomes the 0 with which the C functions report failure.
bool fail(int* error, int code) {
    if (error != nullptr)
        *error = code;
    return false;
}

int succeed(int* error) {
    if (error != nullptr)
        *error = ABF_SUCCESS;
    return 1;
}

// Returns a shared owner, so the file stays alive after the library lock is dropped, even if
// another thread closes it.
std::shared_ptr<File> lookup(int number) {
    Library& lib = library();
    std::lock_guard lock(lib.m);
    const auto it = lib.files.find(number);
    return it == lib.files.end() ? nullptr : it->second;
}

// pwrite may take fewer bytes than asked, so the loop advances by what was written. A result of 0
// counts as failure, which keeps the loop from spinning. The explicit offset means that a reopened
// descriptor needs no seek.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Records that f (whose lock the caller holds) now has a descriptor, first
// closing those of the least recently used idle files when too many are open.
void registerDescriptor(const std::shared_ptr<File>& f) {
    Library& lib = library();
    std::lock_guard lock(lib.m);
    auto& list = lib.withDescriptor;
    // Walks from the back, where the least recently used files are. erase returns the element
    // behind the removed one, so the next decrement lands on the one in front of it.
    for (auto it = list.end(); list.size() >= kMaxDescriptors && it != list.begin();) {
        --it;
        File& g = **it;
        // Waiting here could deadlock: the owner of g may itself be waiting for the library lock
        // held above. A busy file is skipped instead. f is not in the list yet, so its own mutex
        // is not tried.
        std::unique_lock other(g.m, std::try_to_lock);
        if (!other.owns_lock())
            continue;
        ::close(g.fd);
        g.fd = -1;
        it = list.erase(it);
    }
    list.push_front(f);
}

// Gives f (whose lock the caller holds) an open descriptor. A file reopened by
// name must still be the one created.
bool ensureDescriptor(const std::shared_ptr<File>& f) {
    // A file that still has its descriptor just moves to the front of the list, which makes it the
    // last candidate for closing.
    if (f->fd >= 0) {
        Library& lib = library();
        std::lock_guard lock(lib.m);
        lib.withDescriptor.remove(f);
        lib.withDescriptor.push_front(f);
        return true;
    }
    // Opened without O_CREAT or O_TRUNC: the samples already written must survive, and a path that
    // has vanished must fail rather than yield an empty file.
    const int fd = ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino) {
        ::close(fd);
        return false;
    }
    f->fd = fd;
    registerDescriptor(f);
    return true;
}

// Clears ok when close reports an error but does not set it, so an earlier failure is kept. The
// caller holds the lock of f; without a descriptor nothing happens.
void releaseDescriptor(const std::shared_ptr<File>& f, bool& ok) {
    if (f->fd < 0)
        return;
    if (::close(f->fd) != 0)
        ok = false;
    f->fd = -1;
    Library& lib = library();
    std::lock_guard lock(lib.m);
    lib.withDescriptor.remove(f);
}

// Header, scope and annotations after the samples; the file ends after them.
int writeSections(File& f) {
    // Needs an open descriptor and the file's lock. The sections are laid out anew from the
    // current sample count on every call.
    const std::vector<std::uint8_t> notes = encodeAnnotations(f.annotations);
    FileContent c;
    c.settings = &f.settings;
    c.stamp = f.stamp;
    c.samples = f.samples;
    c.hasScope = f.scope.has_value();
    c.annotations = f.annotations.size();
    c.placement = placeSections(f.samples, c.hasScope, notes.size());
    if (c.hasScope && !writeAll(f.fd, f.scope->data(), f.scope->size(),
                                static_cast<std::uint64_t>(c.placement.scopeBlock) * kBlockSize))
        return ABF_EWRITE;
    if (!notes.empty() && !writeAll(f.fd, notes.data(), notes.size(),
                                    static_cast<std::uint64_t>(c.placement.annotationBlock) * kBlockSize))
        return ABF_EWRITE;
    // Written after the sections, so a section that cannot be written leaves the previous header
    // in place.
    const auto header = encodeFileHeader(c);
    if (!writeAll(f.fd, header.data(), header.size(), 0))
        return ABF_EWRITE;
    // Sets the exact length: it cuts off what an append that failed partway left beyond the end,
    // or extends the file to the block boundary.
    if (::ftruncate(f.fd, static_cast<off_t>(c.placement.end)) != 0)
        return ABF_EWRITE;
    return ABF_SUCCESS;
}

// Touches just the two count fields of the caller's record. episodeSamples is at least one row, so
// the division is defined.
void reportCounts(const File& f, ABFFileHeader* header) {
    if (header == nullptr)
        return;
    const std::span<std::uint8_t> r(header->bytes);
    const auto per = static_cast<std::uint64_t>(f.settings.episodeSamples);
    putI32(r, ABFH_ACTUAL_ACQ_LENGTH, static_cast<std::int32_t>(f.samples));
    putI32(r, ABFH_ACTUAL_EPISODES, static_cast<std::int32_t>((f.samples + per - 1) / per));
}

// Runs op on an open file under its lock.
template <typename Op>
int withFile(int number, int* error, Op op) {
    // Declared before the lock guard so that the mutex outlives the guard, even when op erases the
    // table's pointer to the file.
    const std::shared_ptr<File> f = lookup(number);
    if (!f)
        return fail(error, ABF_EBADFILEINDEX);
    std::lock_guard lock(f->m);
    // lookup has let go of the library lock by now, so a close may have finished in between; the
    // flag is tested again under the file's own lock.
    if (f->closed)
        return fail(error, ABF_EBADFILEINDEX);
    const int code = op(f);
    return code == ABF_SUCCESS ? succeed(error) : fail(error, code);
}

}  // namespace
}  // namespace pelmora::abf

using namespace pelmora::abf;

extern "C" {

int ABFH_Initialize(ABFFileHeader* header) {
    if (header == nullptr)
        return 0;
    initializeRecord(RecordBytes(header->bytes));
    return 1;
}

int ABFH_InitializeScopeConfig(const ABFFileHeader* header, ABFScopeConfig* scope) {
    if (header == nullptr || scope == nullptr)
        return 0;
    const std::span<std::uint8_t, ABF_SCOPE_RECORD_SIZE> s(scope->bytes);
    // The caller has to set the size mark beforehand; without it the record is refused and left
    // unchanged.
    if (getI16(s, ABFS_SIZE_MARK) != ABF_SCOPE_SIZE_MARK)
        return 0;
    Settings settings;
    if (parseSettings(ConstRecordBytes(header->bytes), settings) != ABF_SUCCESS)
        return 0;
    initializeScope(settings, s);
    return 1;
}

// Parameters and settings are checked before the disk is touched. The new file gets a complete
// header for zero samples at once. The caller's record and *file_number change only on success.
int ABF_WriteOpen(const char* file_name, int* file_number, unsigned flags, ABFFileHeader* header, int* error) {
    if (file_name == nullptr || file_name[0] == '\0' || file_number == nullptr || header == nullptr || flags != 0)
        return fail(error, ABF_EBADPARAMETERS);
    auto f = std::make_shared<File>();
    if (const int code = parseSettings(ConstRecordBytes(header->bytes), f->settings); code != ABF_SUCCESS)
        return fail(error, code);
    f->path = file_name;
    f->stamp = localStampNow();

    Library& lib = library();
    int number = 0;
    {
        std::lock_guard lock(lib.m);
        if (lib.files.size() >= kMaxOpenFiles || lib.next == INT_MAX)
            return fail(error, ABF_ETOOMANYFILES);
        number = lib.next++;
        lib.files.emplace(number, f);  // reserved; removed again if the file cannot be made
    }
    int code = ABF_SUCCESS;
    {
        // registerDescriptor and writeSections rely on the caller holding this lock.
        std::lock_guard fileLock(f->m);
        const int fd = ::open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        struct stat st {};
        if (fd < 0) {
            code = ABF_EOPENFILE;
        } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            // The path is not unlinked here, since something that is no regular file, such as a
            // device, was not made by this call.
            code = ABF_EOPENFILE;
        } else {
            f->dev = st.st_dev;
            f->ino = st.st_ino;
            f->fd = fd;
            registerDescriptor(f);
            code = writeSections(*f);
            if (code != ABF_SUCCESS) {
                bool ok = true;
                releaseDescriptor(f, ok);
                ::unlink(file_name);
            }
        }
        // The number was already in the table, so a thread that has looked it up must find the
        // file closed.
        if (code != ABF_SUCCESS)
            f->closed = true;
    }
    if (code != ABF_SUCCESS) {
        std::lock_guard lock(lib.m);
        lib.files.erase(number);
        return fail(error, code);
    }
    const std::span<std::uint8_t> r(header->bytes);
    putI32(r, ABFH_FILE_START_DATE, f->stamp.date);
    putI32(r, ABFH_FILE_START_TIME, f->stamp.time);
    putI16(r, ABFH_FILE_START_MS, f->stamp.ms);
    reportCounts(*f, header);
    *file_number = number;
    return succeed(error);
}

int ABF_WriteScopeConfig(int file_number, ABFFileHeader* /*header*/, int trace_count, const ABFScopeConfig* scope,
                         int* error) {
    // Keeps a copy in memory that reaches the disk with the next ABF_UpdateHeader or ABF_Close. A
    // second call replaces the first; trace_count is checked for range but not stored.
    return withFile(file_number, error, [&](const std::shared_ptr<File>& f) {
        if (scope == nullptr || trace_count < 1 || trace_count > ABF_ADC_COUNT)
            return ABF_EBADPARAMETERS;
        const std::span<const std::uint8_t, ABF_SCOPE_RECORD_SIZE> s(scope->bytes);
        if (getI16(s, ABFS_SIZE_MARK) != ABF_SCOPE_SIZE_MARK)
            return ABF_EBADPARAMETERS;
        std::array<std::uint8_t, ABF_SCOPE_RECORD_SIZE> copy{};
        std::copy(s.begin(), s.end(), copy.begin());
        f->scope = copy;
        return ABF_SUCCESS;
    });
}

int ABF_WriteStringAnnotation(int file_number, ABFFileHeader* /*header*/, const char* name, const char* value,
                              int* error) {
    return withFile(file_number, error, [&](const std::shared_ptr<File>& f) {
        // Name and value are joined by a comma, so the name may not contain one; the value may.
        // Each successful call adds an entry, even for a name used before.
        if (name == nullptr || value == nullptr || name[0] == '\0' || std::strchr(name, ',') != nullptr)
            return ABF_EBADPARAMETERS;
        std::string text = name;
        text += ',';
        text += value;
        // encodeAnnotations stores the length in 32 bits.
        if (text.size() > INT32_MAX)
            return ABF_EBADPARAMETERS;
        f->annotations.push_back(std::move(text));
        return ABF_SUCCESS;
    });
}

int ABF_MultiplexWrite(int file_number, ABFFileHeader* header, unsigned flags, const void* buffer, unsigned start,
                       unsigned count, int* error) {
    return withFile(file_number, error, [&](const std::shared_ptr<File>& f) {
        // count covers all channels together and must make whole rows: with 4 channels, 8 samples
        // are two rows and 6 are refused.
        if (flags != ABF_APPEND || start != 0 || (count > 0 && buffer == nullptr) ||
            count % static_cast<unsigned>(f->settings.channels) != 0)
            return ABF_EBADPARAMETERS;
        // The sum is formed in 64 bits, so it cannot wrap before the comparison.
        if (f->samples + count > kMaxSamples)
            return ABF_ETOOLARGE;
        if (count == 0)
            return ABF_SUCCESS;
        if (!ensureDescriptor(f))
            return ABF_EWRITE;
        // Samples as little-endian 16-bit words, in pieces of bounded size.
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        std::vector<std::uint8_t> bytes;
        // Counted in samples, so a full piece is 131072 bytes: 100000 samples go out as 65536 and
        // then 34464.
        constexpr std::size_t kPiece = 65536;
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min<std::size_t>(kPiece, count - done);
            bytes.resize(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v;
                // Copied bytewise because the caller's buffer need not be aligned for 16-bit
                // access.
                std::memcpy(&v, in + 2 * (done + i), 2);
                putI16(bytes, 2 * i, v);
            }
            if (!writeAll(f->fd, bytes.data(), bytes.size(), kDataStart + 2 * (f->samples + done)))
                return ABF_EWRITE;
            done += n;
        }
        // Advanced after the last piece, so a failed append is not counted and the next one starts
        // at the same offset. The header on disk keeps the old count until the sections are
        // written again.
        f->samples += count;
        reportCounts(*f, header);
        return ABF_SUCCESS;
    });
}

int ABF_UpdateHeader(int file_number, ABFFileHeader* header, int* error) {
    // May be called between appends: later samples overwrite the sections written here, and the
    // next writeSections places them further on. A null header keeps the stored settings.
    return withFile(file_number, error, [&](const std::shared_ptr<File>& f) {
        if (header != nullptr) {
            Settings s;
            if (const int code = parseSettings(ConstRecordBytes(header->bytes), s); code != ABF_SUCCESS)
                return code;
            if (!sameLayout(s, f->settings))
                return ABF_EBADHEADER;
            // Stored before the write, so the new settings stay in force even if writing fails.
            f->settings = s;
        }
        if (!ensureDescriptor(f))
            return ABF_EWRITE;
        if (const int code = writeSections(*f); code != ABF_SUCCESS)
            return code;
        reportCounts(*f, header);
        return ABF_SUCCESS;
    });
}

int ABF_Close(int file_number, int* error) {
    const int result = withFile(file_number, error, [&](const std::shared_ptr<File>& f) {
        // Stops at the first step that fails, yet the lines below still run, so the number is
        // given up even when ABF_EWRITE is returned.
        bool ok = ensureDescriptor(f) && writeSections(*f) == ABF_SUCCESS && ::fsync(f->fd) == 0;
        releaseDescriptor(f, ok);
        f->closed = true;
        Library& lib = library();
        {
            std::lock_guard lock(lib.m);
            lib.files.erase(file_number);
        }
        return ok ? ABF_SUCCESS : ABF_EWRITE;
    });
    return result;
}

}  // extern "C"

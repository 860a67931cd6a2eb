// What the writer does so that a recording survives: the new file's folder entry is
// synced, and a file deleted while it is written is reported at finalize.
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>

#include <mutex>

#include "qrf_test_support.h"

namespace {

// Guards synced_paths, because fsync below can be entered from whichever thread syncs a file,
// while a test reads the list through synced().
std::mutex synced_lock;
std::vector<std::string> synced_paths;

} // namespace

// Every fsync of this test program is recorded by the path of its descriptor.
extern "C" int fsync(int fd)
{
    char link[64], target[PATH_MAX];
    // The /proc/self/fd link of a descriptor points at its open file or folder. readlink adds no
    // terminating zero, so the string is later built from the returned length n.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) {
        std::lock_guard<std::mutex> guard(synced_lock);
        synced_paths.emplace_back(target, static_cast<std::size_t>(n));
    }
    // The real sync goes through the raw system call; calling fsync by name here would enter this
    // same function again without end.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using namespace qrf_test;

class Durability : public temp_dir_test {
protected:
    std::vector<std::string> synced()
    {
        std::lock_guard<std::mutex> guard(synced_lock);
        return synced_paths;
    }
};

TEST_F(Durability, CreatingAFileSyncsItsFolder)
{
    // The recorded paths are absolute with links resolved, so the expected folder has to be
    // canonical too or the comparison could miss.
    const std::string folder = std::filesystem::canonical(dir_).string();
    for (const char *path : {"bare.qrf", "./dotted.qrf"}) {
        SCOPED_TRACE(path);
        synced_paths.clear();
        int h = -1;
        ASSERT_EQ(qrfw_initialize(&h, path, 1, 1, 1e-4, 16, 10), QRF_OK);
        const auto paths = synced();
        EXPECT_NE(std::find(paths.begin(), paths.end(), folder), paths.end());
        ASSERT_EQ(qrfw_finalize(h), QRF_OK);
    }
    synced_paths.clear();
    int h = -1;
    const std::string absolute = folder + "/absolute.qrf";
    ASSERT_EQ(qrfw_initialize(&h, absolute.c_str(), 1, 1, 1e-4, 16, 10), QRF_OK);
    const auto paths = synced();
    EXPECT_NE(std::find(paths.begin(), paths.end(), folder), paths.end());
    ASSERT_EQ(qrfw_finalize(h), QRF_OK);
}

TEST_F(Durability, AFileDeletedWhileRecordingIsReportedAtFinalize)
{
    const std::vector<short> s = random_samples(100, 4);
    // The run without deletion is the control: the same calls must then finalize with QRF_OK.
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted);
        int h = -1;
        ASSERT_EQ(qrfw_initialize(&h, "gone.qrf", 1, 1, 1e-4, 16, 10), QRF_OK);
        ASSERT_EQ(qrfw_start_writing_frames(h), QRF_OK);
        ASSERT_EQ(qrfw_write_samples(h, 0, s.data(), 50), QRF_OK);
        if (deleted) {
            ASSERT_TRUE(std::filesystem::remove("gone.qrf"));
        }
        // Removing the name leaves the open descriptor usable, so this write still succeeds and
        // the loss shows only at finalize.
        ASSERT_EQ(qrfw_write_samples(h, 0, s.data() + 50, 50), QRF_OK);
        EXPECT_EQ(qrfw_finalize(h), deleted ? QRF_ERR_FILE : QRF_OK);
    }
}

} // namespace

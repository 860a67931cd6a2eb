// PelmoraAmp carries its own copy of the capture-file code: in a process that loads
// both libraries, a writer or reader handle of one never reaches the other's table.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora_qrf.h"
#include "temp_paths.h"

namespace {

// The capture-file functions of one loaded library.
struct qrf_functions {
    // The types are taken from the header's declarations, so the calls made through these pointers
    // are checked against the same signatures as direct calls. The operand of decltype is not
    // evaluated.
    decltype(&qrfw_initialize) initialize = nullptr;
    decltype(&qrfw_start_writing_frames) start = nullptr;
    decltype(&qrfw_write_samples) write = nullptr;
    decltype(&qrfw_finalize) finalize = nullptr;
    decltype(&qrfr_open) open = nullptr;
    decltype(&qrfr_read_i) read = nullptr;
    decltype(&qrfr_close) close = nullptr;

    // Looks up each function by its exported name in the given library. A name that is not found
    // leaves a null pointer, so complete() has to be checked before the first call. The pointers
    // lead into the library and are valid only while it stays loaded.
    static qrf_functions from(void *library)
    {
        qrf_functions f;
        f.initialize = reinterpret_cast<decltype(f.initialize)>(dlsym(library, "qrfw_initialize"));
        f.start = reinterpret_cast<decltype(f.start)>(dlsym(library, "qrfw_start_writing_frames"));
        f.write = reinterpret_cast<decltype(f.write)>(dlsym(library, "qrfw_write_samples"));
        f.finalize = reinterpret_cast<decltype(f.finalize)>(dlsym(library, "qrfw_finalize"));
        f.open = reinterpret_cast<decltype(f.open)>(dlsym(library, "qrfr_open"));
        f.read = reinterpret_cast<decltype(f.read)>(dlsym(library, "qrfr_read_i"));
        f.close = reinterpret_cast<decltype(f.close)>(dlsym(library, "qrfr_close"));
        return f;
    }
    bool complete() const { return initialize && start && write && finalize && open && read && close; }
};

// Loads both libraries into one process and gives each test a temporary working directory, so that
// plain file names such as "amp0.qrf" land there. The working directory belongs to the whole
// process, which is why it is saved and put back.
class QrfIsolation : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = pelmora_test::makeTempDir("qrf_isolation_");
        ASSERT_FALSE(dir_.empty());
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        // Both libraries export the same names. RTLD_LOCAL keeps those of one from being used to
        // resolve symbols of a library loaded later, and RTLD_NOW makes an unresolved function
        // fail here, where dlerror() can tell the cause, and not at its first call.
        qrf_library_ = dlopen(PELMORA_QRF_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(qrf_library_, nullptr) << dlerror();
        amp_library_ = dlopen(PELMORA_AMP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(amp_library_, nullptr) << dlerror();
        qrf_ = qrf_functions::from(qrf_library_);
        amp_ = qrf_functions::from(amp_library_);
        ASSERT_TRUE(qrf_.complete());
        ASSERT_TRUE(amp_.complete());
    }
    // GoogleTest runs this also after a failed assertion in SetUp, so either library may not have
    // been loaded.
    void TearDown() override
    {
        if (qrf_library_)
            dlclose(qrf_library_);
        if (amp_library_)
            dlclose(amp_library_);
        // The process leaves the temporary directory before it is removed. The error code keeps a
        // failed removal from throwing.
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_, previous_;
    // Null until dlopen succeeds; TearDown relies on that to know what to close.
    void *qrf_library_ = nullptr;
    void *amp_library_ = nullptr;
    qrf_functions qrf_, amp_;
};

TEST_F(QrfIsolation, BothLibrariesExportAllTwentyOneFunctions)
{
    const char *names[] = {
        "qrfw_initialize_old", "qrfw_initialize", "qrfw_set_channel_scale", "qrfw_set_channel_label",
        "qrfw_header_metadata_add", "qrfw_start_writing_frames", "qrfw_write_samples", "qrfw_finalize",
        "qrfr_open", "qrfr_close", "qrfr_get_info", "qrfr_header_metadata_get_count",
        "qrfr_header_metadata_get_info", "qrfr_header_metadata_get", "qrfr_header_metadata_get_cstr",
        "qrfr_get_channel_scale", "qrfr_get_channel_label_length", "qrfr_get_channel_label", "qrfr_read_i",
        "qrfr_read_d", "qrfr_read_f",
    };
    // Ties the number in the test's name to the list: adding or dropping a name without changing
    // the 21 does not compile.
    static_assert(sizeof names / sizeof names[0] == 21);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        void *in_qrf = dlsym(qrf_library_, name);
        void *in_amp = dlsym(amp_library_, name);
        EXPECT_NE(in_qrf, nullptr);
        EXPECT_NE(in_amp, nullptr);
        // Equal addresses would mean that both lookups ended at one shared definition, and with it
        // one shared table.
        EXPECT_NE(in_qrf, in_amp);
    }
}

// Handles are plain numbers, so the same number can be valid in both libraries. The test first
// uses a number that only one of them knows, then number 0 in both, where only the samples tell
// whose file was reached.
TEST_F(QrfIsolation, EachLibraryHasItsOwnFunctionsAndTables)
{
    // The linked functions are PelmoraAmp's; PelmoraQRF's are others.
    EXPECT_EQ(amp_.initialize, &qrfw_initialize);
    EXPECT_NE(qrf_.initialize, amp_.initialize);

    // Two writers in PelmoraAmp, one in PelmoraQRF: both tables start at slot 0.
    int a0 = -1, a1 = -1, q0 = -1;
    ASSERT_EQ(amp_.initialize(&a0, "amp0.qrf", 1, 1, 1e-4, 16, 8), QRF_OK);
    ASSERT_EQ(amp_.initialize(&a1, "amp1.qrf", 1, 1, 1e-4, 16, 8), QRF_OK);
    ASSERT_EQ(qrf_.initialize(&q0, "qrf0.qrf", 1, 1, 1e-4, 16, 8), QRF_OK);
    EXPECT_EQ(a0, 0);
    EXPECT_EQ(a1, 1);
    EXPECT_EQ(q0, 0);

    // PelmoraAmp's handle 1 names nothing in PelmoraQRF.
    const short amp_samples[3] = {1, 2, 3}, qrf_samples[3] = {-7, -8, -9};
    EXPECT_EQ(qrf_.start(a1), QRF_ERR_INVALID_HANDLE);
    EXPECT_EQ(qrf_.write(a1, 0, amp_samples, 3), QRF_ERR_INVALID_HANDLE);
    EXPECT_EQ(qrf_.finalize(a1), QRF_ERR_INVALID_HANDLE);

    // Handle 0 in each library is that library's own writer.
    ASSERT_EQ(amp_.start(a0), QRF_OK);
    ASSERT_EQ(qrf_.start(q0), QRF_OK);
    ASSERT_EQ(amp_.write(a0, 0, amp_samples, 3), QRF_OK);
    ASSERT_EQ(qrf_.write(q0, 0, qrf_samples, 3), QRF_OK);
    ASSERT_EQ(qrf_.finalize(q0), QRF_OK);
    // The second call shows that the slot really was emptied, while PelmoraAmp's writer with the
    // same number is still open.
    EXPECT_EQ(qrf_.finalize(q0), QRF_ERR_INVALID_HANDLE);
    ASSERT_EQ(amp_.finalize(a0), QRF_OK); // still there after PelmoraQRF emptied its slot 0
    ASSERT_EQ(amp_.finalize(a1), QRF_OK);

    // Readers: PelmoraAmp's reader 0 is not PelmoraQRF's.
    int ra = -1, rq = -1;
    // PelmoraAmp's reader is opened first, so that PelmoraQRF has no reader 0 yet and must refuse
    // the number. Opened the other way round, the read and the close would find PelmoraQRF's own
    // reader.
    ASSERT_EQ(amp_.open(&ra, "amp0.qrf"), QRF_OK);
    short out[3] = {};
    EXPECT_EQ(qrf_.read(ra, 0, 0, 3, out), QRF_ERR_INVALID_HANDLE);
    EXPECT_EQ(qrf_.close(ra), QRF_ERR_INVALID_HANDLE);
    ASSERT_EQ(qrf_.open(&rq, "qrf0.qrf"), QRF_OK);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rq, 0);
    ASSERT_EQ(amp_.read(ra, 0, 0, 3, out), QRF_OK);
    EXPECT_EQ(std::vector<short>(out, out + 3), std::vector<short>(amp_samples, amp_samples + 3));
    // Same handle number and same buffer as the read above, but the other file's samples: -7, -8,
    // -9 in place of 1, 2, 3.
    ASSERT_EQ(qrf_.read(rq, 0, 0, 3, out), QRF_OK);
    EXPECT_EQ(std::vector<short>(out, out + 3), std::vector<short>(qrf_samples, qrf_samples + 3));
    EXPECT_EQ(amp_.close(ra), QRF_OK);
    EXPECT_EQ(qrf_.close(rq), QRF_OK);
}

} // namespace

// Files and folders that tests, fuzz targets and benchmarks make in the
// temporary folder (std::filesystem::temp_directory_path: TMPDIR, else /tmp).
// Each is removed, with what it holds, when the process that made it exits,
// however its tests ended: a failed assertion, a child process ending with
// exit(). The simulation may read a device list again up to then (the USB
// devices' on their first use). A process killed by a signal leaves its paths
// behind; a forked child leaves its parent's alone.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace pelmora_test {

class TempPaths {
public:
    static TempPaths& instance() {
        static TempPaths paths;
        return paths;
    }
    // Records path as this process's, to be removed at its exit.
    const std::filesystem::path& add(const std::filesystem::path& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_.insert_or_assign(path, ::getpid()).first->first;
    }
    ~TempPaths() {
        std::error_code ignored;
        for (const auto& [path, maker] : paths_)
            if (maker == ::getpid()) std::filesystem::remove_all(path, ignored);
    }
    TempPaths(const TempPaths&) = delete;
    TempPaths& operator=(const TempPaths&) = delete;

private:
    TempPaths() = default;
    std::mutex mutex_;
    std::map<std::filesystem::path, pid_t> paths_;
};

// name with each "/" (a parameterized test's name has some) made "_": one
// entry of a folder, not a path into one.
inline std::string entryName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// The path prefix + this process's id + suffix in the temporary folder,
// removed at this process's exit.
inline std::filesystem::path tempPath(const std::string& prefix, const std::string& suffix = "") {
    return TempPaths::instance().add(std::filesystem::temp_directory_path() /
                                     entryName(prefix + std::to_string(::getpid()) + suffix));
}

// A new folder of a name that starts with prefix, made by mkdtemp in the
// temporary folder and removed at this process's exit; empty when none could
// be made.
inline std::filesystem::path makeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return {};
    return TempPaths::instance().add(pattern);
}

// Where the environment names no runtime folder (XDG_RUNTIME_DIR), names one
// of this process's, for it and the child processes it starts: Qt would make
// runtime-<user> in the temporary folder and leave it there.
inline void useOwnRuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return;
    const std::filesystem::path folder = tempPath("runtime_");
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// A scratch working folder (tempPath(prefix, suffix)): created and entered
// on construction; left and removed with what was written into it on
// destruction, or at the process's exit when it ends without unwinding.
struct ScratchDir {
    std::filesystem::path dir, previous;

    explicit ScratchDir(const std::string& prefix, const std::string& suffix = "")
        : dir(tempPath(prefix, suffix)), previous(std::filesystem::current_path()) {
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        std::filesystem::remove_all(dir, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace pelmora_test

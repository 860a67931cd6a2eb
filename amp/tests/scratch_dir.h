// A scratch working directory for one test: created and entered on
// construction; left, and removed with what the test wrote, on destruction.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace pelmora_test {

struct ScratchDir {
    std::filesystem::path dir, previous;

    explicit ScratchDir(const std::string& prefix)
        : dir(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))),
          previous(std::filesystem::current_path()) {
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

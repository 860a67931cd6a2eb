// Fuzz target: "sequencing_keys.txt" read by readSequencingKeys from a file
// stream, as the main window reads it, over keys that already hold paths.
// No path holds a line feed, and a key past the lines the file has keeps
// its path or, right after the last line, is emptied.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/sequencing_keys_file.h"
#include "temp_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path = pelmora_test::tempPath("pelmora_sequencing_keys_fuzz_");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    std::array<std::string, 10> keys;
    for (std::size_t n = 0; n < keys.size(); ++n) keys[n] = "previous" + std::to_string(n);
    std::ifstream in(path);
    readSequencingKeys(in, keys);

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 0;  // lines the reading can take
    for (std::size_t at = 0; at < text.size() && lines < 10; ++lines) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ++lines;
            break;
        }
        at = end + 1;
    }
    for (std::size_t n = 0; n < keys.size(); ++n) {
        if (keys[n].find('\n') != std::string::npos) std::abort();
        if (n > lines && keys[n] != "previous" + std::to_string(n)) std::abort();
    }
    return 0;
}

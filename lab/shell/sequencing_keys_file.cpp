#include "shell/sequencing_keys_file.h"

void readSequencingKeys(std::istream& in, std::array<std::string, 10>& paths) {
    // std::getline keeps a key's path when the stream has already failed or
    // reached the end, and empties it otherwise.
    for (std::string& path : paths) {
        std::getline(in, path);
        if (!path.empty() && path.back() == '\r' && in && !in.eof()) path.pop_back();
    }
}

// The sequencing-keys file "sequencing_keys.txt": line n is the protocol path
// of key n (n = 1 to 10), taken whole; later lines are not read.
#pragma once

#include <array>
#include <istream>
#include <string>

// Reads the ten key paths from in with the standard line read: a stream that
// has failed or reached its end leaves the remaining paths as they were. A
// carriage return before a line feed is not part of a path.
void readSequencingKeys(std::istream& in, std::array<std::string, 10>& paths);

// Which pages of a sample block the system has mapped: a block taken without
// writing its pages has none until they are written or read.
#pragma once

#if __has_include(<sys/mman.h>) && !defined(__SANITIZE_ADDRESS__)
#define PELMORA_TEST_RESIDENT_PAGES 1
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Pages of [data, data + count) that are resident.
inline std::size_t resident_pages(const float* data, std::size_t count) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(data + count);
    std::vector<unsigned char> in((end - first + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0) return SIZE_MAX;
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; }));
}
#endif

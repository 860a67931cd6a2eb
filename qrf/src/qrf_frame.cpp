/*
 * Picks the codec class that matches the header's version and hands it the owner's lock and
 * condition unchanged; an unknown version yields null, so callers test the result before use.
 */
#include "qrf_frame.h"

#include "qrf_format.h"
#include "qrf_v0/qrf_v0_frame.h"
#include "qrf_v1_frame.h"

std::unique_ptr<qrf_frame> qrf_make_frame(const qrf_file_header *header, std::mutex *owner_lock,
                                          std::condition_variable *owner_condition)
{
    switch (header->version) {
    case qrf_format::frame_version_0:
        return std::make_unique<qrf_v0_frame>(header, owner_lock, owner_condition);
    case qrf_format::frame_version_1:
        return std::make_unique<qrf_v1_frame>(header, owner_lock, owner_condition);
    default:
        return nullptr;
    }
}

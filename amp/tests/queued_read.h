// Reading a channel of a running acquisition as far as it has samples queued,
// without waiting inside the read.
#pragma once

#include <algorithm>

#include "pelmora_amp.h"

// Reads at most max of the samples queued on channel ch. The queued count says
// nothing of the acquisition's health (it goes on counting after a failure),
// so the read is made also when nothing is queued: a read of no samples
// returns at once, failing with the acquisition's error if it failed.
inline int readQueued(int h, int ch, short* data, unsigned max, unsigned* actual, unsigned long long* ts,
                      bool* last) {
    unsigned available = 0;
    *actual = 0;
    const int e = pelmora_acquire_samples_available(h, ch, &available);
    if (e != PELMORA_ERR_OK) return e;
    return pelmora_acquire_read_i(h, ch, int(std::min(available, max)), data, actual, ts, last);
}

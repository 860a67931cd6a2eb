/* Compiled as strict C99: the capture-file header must stay usable from C. */
#include "pelmora_qrf.h"

int pelmora_qrf_c99_check(void);

int pelmora_qrf_c99_check(void) {
    int handle = -1;
    qrf_file_info info;
    short samples[4] = {0, 1, 2, 3};
    double scaled[4];
    if (qrfw_initialize(&handle, "x.qrf", 1, 1, 1e-4, 16, 32800) != QRF_OK)
        return 1;
    qrfw_write_samples(handle, 0, samples, 4);
    qrfw_finalize(handle);
    if (qrfr_open(&handle, "x.qrf") != QRF_OK)
        return 1;
    qrfr_get_info(handle, &info);
    qrfr_read_d(handle, 0, (uint64_t)0, 4, scaled);
    return qrfr_close(handle) + (int)info.channels;
}

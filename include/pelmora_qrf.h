/* PelmoraQRF: the capture-file library (".qrf"), C interface.
 *
 * Writer calls (qrfw_) create, fill and finalize one capture file behind an int
 * handle; reader calls (qrfr_) open, query and read one. Every function returns 0
 * on success and one of the QRF_ERR_ codes otherwise. */
#ifndef PELMORA_QRF_H
#define PELMORA_QRF_H

#include <stdint.h>

#ifdef __cplusplus
#define QRF_EXTERN_C extern "C"
#else
#define QRF_EXTERN_C extern
#endif

#if defined(PELMORA_BUILDING_QRF)
#define QRF_API QRF_EXTERN_C __attribute__((visibility("default")))
#else
#define QRF_API QRF_EXTERN_C
#endif

/* Result codes. */
#define QRF_OK 0
#define QRF_ERR_INVALID_HANDLE 1   /* the handle names no open writer or reader */
#define QRF_ERR_INVALID_ARGUMENT 2 /* a null pointer, a negative size, a call out of order */
#define QRF_ERR_FILE 3             /* the file cannot be created or opened, or a write failed */
#define QRF_ERR_FORMAT 4           /* not a capture file, or its data are damaged */
#define QRF_ERR_RANGE 5            /* an item, channel or sample range the file does not hold */
#define QRF_ERR_TABLE_FULL 6       /* every handle slot is taken */

/* What qrfr_get_info reports of an open file. */
typedef struct qrf_file_info {
    uint8_t version;            /* frame version, 0 or 1 */
    uint16_t channels;
    uint8_t holds_period;       /* 1 when the file stores the sample period */
    uint8_t holds_rate;         /* 1 when the file stores the sample rate */
    double sample_period;       /* seconds */
    double sample_rate;         /* Hz */
    uint8_t bits;               /* bits per sample */
    uint64_t total_samples;     /* samples per channel */
    uint32_t samples_per_frame;
    uint64_t index_offset;      /* 0 when the file was never finalized */
} qrf_file_info;

/* Writer. A failed initialize stores -1 in *handle. */
QRF_API int qrfw_initialize_old(int *handle, unsigned version, const char *path, unsigned short channels,
                                unsigned char value_is_period, double period_or_rate, unsigned char bits,
                                unsigned samples_per_frame);
QRF_API int qrfw_initialize(int *handle, const char *path, unsigned short channels, unsigned char value_is_period,
                            double period_or_rate, unsigned char bits, unsigned samples_per_frame);
QRF_API int qrfw_set_channel_scale(int handle, int channel, double scale);
QRF_API int qrfw_set_channel_label(int handle, int channel, const char *label, int length);
QRF_API int qrfw_header_metadata_add(int handle, int id, const void *data, int size);
QRF_API int qrfw_start_writing_frames(int handle);
QRF_API int qrfw_write_samples(int handle, int channel, const short *samples, unsigned count);
QRF_API int qrfw_finalize(int handle);

/* Reader. A failed open stores -1 in *handle. */
QRF_API int qrfr_open(int *handle, const char *path);
QRF_API int qrfr_close(int handle);
QRF_API int qrfr_get_info(int handle, qrf_file_info *info);
QRF_API int qrfr_header_metadata_get_count(int handle, int *count);
QRF_API int qrfr_header_metadata_get_info(int handle, int index, int *id, int *size);
QRF_API int qrfr_header_metadata_get(int handle, int index, void *dst, int dst_size);
QRF_API int qrfr_header_metadata_get_cstr(int handle, int index, char *dst, int dst_size);
QRF_API int qrfr_get_channel_scale(int handle, int channel, double *scale);
QRF_API int qrfr_get_channel_label_length(int handle, int channel, int *length);
QRF_API int qrfr_get_channel_label(int handle, int channel, char *dst, unsigned dst_size);
QRF_API int qrfr_read_i(int handle, int channel, uint64_t first_sample, unsigned count, short *out);
QRF_API int qrfr_read_d(int handle, int channel, uint64_t first_sample, unsigned count, double *out);
QRF_API int qrfr_read_f(int handle, int channel, uint64_t first_sample, unsigned count, float *out);

#endif

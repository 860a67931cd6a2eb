/* ABFFIO: writes Axon Binary Files (ABF 1.83, gap-free, 16-bit multiplexed
 * samples), C interface.
 *
 * The caller describes a file in a header record (ABFFileHeader, 6153 bytes,
 * packed, little-endian fields at the ABFH_ offsets below), set to defaults by
 * ABFH_Initialize and then edited in place. ABF_WriteOpen creates the file and
 * takes the record's acquisition settings; samples are appended with
 * ABF_MultiplexWrite; ABF_UpdateHeader and ABF_Close write the final header.
 *
 * Every ABF_ function returns non-zero on success and 0 on failure, and stores
 * ABF_SUCCESS or one of the ABF_E codes in *error when error is not null.
 * Files are named by positive file numbers, never reused while the library is
 * loaded. Calls may come from any thread; calls on one file are serialised.
 *
 * Record fields used (i: physical ADC channel 0..15; arrays hold 16 entries):
 *   ABFH_FILE_VERSION, ABFH_HEADER_VERSION  float, 2.0: the record's format;
 *                                   ABF_WriteOpen refuses other values
 *   ABFH_OPERATION_MODE    int16  3: gap-free, the only mode written
 *   ABFH_ACTUAL_ACQ_LENGTH int32  samples written so far (set by the library)
 *   ABFH_ACTUAL_EPISODES   int32  chunks of ABFH_SAMPLES_PER_EPISODE (set by the library)
 *   ABFH_FILE_START_DATE   int32  yyyymmdd, local time of ABF_WriteOpen (set by the library)
 *   ABFH_FILE_START_TIME   int32  seconds since midnight (set by the library)
 *   ABFH_FILE_START_MS     int16  milliseconds of that second (set by the library)
 *   ABFH_FILE_TYPE         int16  1: ABF data file
 *   ABFH_DATA_FORMAT       int16  0: 16-bit integer samples, the only format written
 *   ABFH_NUM_CHANNELS      int16  channels sampled, 1..16
 *   ABFH_SEQUENCE_INTERVAL float  interval between two samples of one channel, microseconds
 *   ABFH_SAMPLES_PER_EPISODE int32 chunk size in samples (all channels), informative
 *   ABFH_ADC_RANGE         float  volts at full scale
 *   ABFH_DAC_RANGE         float  informative
 *   ABFH_ADC_RESOLUTION    int32  counts at full scale
 *   ABFH_DAC_RESOLUTION    int32  informative
 *   ABFH_CREATOR_INFO      char[16] creating program, informative (not stored in the file)
 *   ABFH_ADDIT_GAIN+4i     float  additional gain of channel i
 *   ABFH_PTOL_MAP+2i       int16  logical number of physical channel i
 *   ABFH_SAMPLING_SEQ+2i   int16  physical channel sampled at position i of a row
 *   ABFH_PROGRAMMABLE_GAIN+4i, ABFH_INSTRUMENT_SCALE+4i, ABFH_SIGNAL_GAIN+4i  float
 *   ABFH_INSTRUMENT_OFFSET+4i, ABFH_SIGNAL_OFFSET+4i                          float
 *   ABFH_DISPLAY_AMPLIFICATION+4i, ABFH_DISPLAY_OFFSET+4i  float, scope display
 *   ABFH_LOWPASS_FILTER+4i, ABFH_HIGHPASS_FILTER+4i        float, Hz, informative
 *   ABFH_LOWPASS_TYPE+i, ABFH_HIGHPASS_TYPE+i              byte, informative
 *   ABFH_CHANNEL_NAME+10i  char[10] channel name (zero-terminated when shorter)
 *   ABFH_UNITS+8i          char[8]  units (zero-terminated when shorter)
 *
 * A sample of physical channel i stands for
 *   raw * ADC_RANGE / (ADC_RESOLUTION * PROGRAMMABLE_GAIN * INSTRUMENT_SCALE
 *                      * SIGNAL_GAIN * ADDIT_GAIN) + INSTRUMENT_OFFSET - SIGNAL_OFFSET
 * in its units. The file stores that factor and offset with the conventional
 * range of 10 V over 32768 counts, folded into its instrument scale factor.
 *
 * The file: a 6144-byte header (ABF 1.83 layout, strings padded with spaces),
 * the samples from byte 6144 on, rows of one sample per channel in sampling
 * order, then at 512-byte block boundaries the scope configuration (one
 * 769-byte record) and the string annotations (each a little-endian 32-bit
 * byte count and the text "name,value"), located by the header. */
#ifndef PELMORA_ABFFIO_H
#define PELMORA_ABFFIO_H

#ifdef __cplusplus
#define ABFFIO_EXTERN_C extern "C"
#else
#define ABFFIO_EXTERN_C extern
#endif

#if defined(PELMORA_BUILDING_ABFFIO)
#define ABFFIO_API ABFFIO_EXTERN_C __attribute__((visibility("default")))
#else
#define ABFFIO_API ABFFIO_EXTERN_C
#endif

#define ABF_HEADER_RECORD_SIZE 6153
#define ABF_SCOPE_RECORD_SIZE 769
#define ABF_ADC_COUNT 16
#define ABF_CHANNEL_NAME_LEN 10
#define ABF_UNITS_LEN 8

typedef struct ABFFileHeader {
    unsigned char bytes[ABF_HEADER_RECORD_SIZE];
} ABFFileHeader;

/* Scope record fields: ABFS_TRACE + 34 t holds trace t (int16 flags at +0,
 * 0 = shown; floats at +10, +14, +18: vertical proportion, display gain,
 * display offset); int16 trace count at ABFS_TRACE_COUNT; int16 record-size
 * mark at ABFS_SIZE_MARK, which must read ABF_SCOPE_SIZE_MARK. */
typedef struct ABFScopeConfig {
    unsigned char bytes[ABF_SCOPE_RECORD_SIZE];
} ABFScopeConfig;

enum {
    ABFH_FILE_VERSION = 0,
    ABFH_OPERATION_MODE = 4,
    ABFH_ACTUAL_ACQ_LENGTH = 6,
    ABFH_ACTUAL_EPISODES = 10,
    ABFH_FILE_START_DATE = 14,
    ABFH_FILE_START_TIME = 18,
    ABFH_FILE_START_MS = 22,
    ABFH_HEADER_VERSION = 28,
    ABFH_FILE_TYPE = 32,
    ABFH_DATA_FORMAT = 78,
    ABFH_NUM_CHANNELS = 126,
    ABFH_SEQUENCE_INTERVAL = 128,
    ABFH_SAMPLES_PER_EPISODE = 145,
    ABFH_ADC_RANGE = 235,
    ABFH_DAC_RANGE = 239,
    ABFH_ADC_RESOLUTION = 243,
    ABFH_DAC_RESOLUTION = 247,
    ABFH_CREATOR_INFO = 533,
    ABFH_ADDIT_GAIN = 759,
    ABFH_PTOL_MAP = 1097,
    ABFH_SAMPLING_SEQ = 1129,
    ABFH_PROGRAMMABLE_GAIN = 1161,
    ABFH_DISPLAY_AMPLIFICATION = 1225,
    ABFH_DISPLAY_OFFSET = 1289,
    ABFH_INSTRUMENT_SCALE = 1353,
    ABFH_INSTRUMENT_OFFSET = 1417,
    ABFH_SIGNAL_GAIN = 1481,
    ABFH_SIGNAL_OFFSET = 1545,
    ABFH_LOWPASS_FILTER = 1609,
    ABFH_HIGHPASS_FILTER = 1673,
    ABFH_LOWPASS_TYPE = 1737,
    ABFH_HIGHPASS_TYPE = 1753,
    ABFH_CHANNEL_NAME = 1769,
    ABFH_UNITS = 1929
};

enum { ABFS_TRACE = 116, ABFS_TRACE_SIZE = 34, ABFS_TRACE_COUNT = 650, ABFS_SIZE_MARK = 656 };
#define ABF_SCOPE_SIZE_MARK 656

#define ABF_RECORD_VERSION 2.0f
#define ABF_GAPFREEFILE 3
#define ABF_ABFFILE 1
#define ABF_INTEGERDATA 0

/* Flags of ABF_MultiplexWrite. */
#define ABF_APPEND 2

/* Error codes. */
#define ABF_SUCCESS 0
#define ABF_EBADFILEINDEX 1001  /* the number names no file open for writing */
#define ABF_EBADPARAMETERS 1002 /* a null pointer, unknown flags, a count that is not whole rows */
#define ABF_EBADHEADER 1003     /* the record is not initialised or describes no writable file */
#define ABF_EOPENFILE 1004      /* the file cannot be created */
#define ABF_EWRITE 1005         /* writing or closing the file failed */
#define ABF_ETOOLARGE 1006      /* more samples than the format's 32-bit counts hold */
#define ABF_ETOOMANYFILES 1007  /* too many files open at once */

/* Sets the record to defaults: version marks 2.0, gap-free, one channel at
 * 100 us, 16-bit samples, 10 V over 32768 counts, gains 1, offsets 0, sampling
 * sequence 0 then -1, logical map i, low-pass 100 kHz, names and units empty.
 * Returns 0 when header is null. */
ABFFIO_API int ABFH_Initialize(ABFFileHeader *header);
/* Fills the scope record from the header: one shown trace per channel in
 * sampling order with proportion 1 and the channel's display amplification
 * and offset, and the trace count. Returns 0, leaving the record alone, when
 * a pointer is null or the record's size mark is not ABF_SCOPE_SIZE_MARK. */
ABFFIO_API int ABFH_InitializeScopeConfig(const ABFFileHeader *header, ABFScopeConfig *scope);

/* Creates (or truncates) file_name and writes an empty file's header. flags
 * must be 0. Sets the record's start date and time. */
ABFFIO_API int ABF_WriteOpen(const char *file_name, int *file_number, unsigned flags, ABFFileHeader *header,
                             int *error);
/* Keeps one scope record for the file; trace_count (1..16) is the number of
 * traces it shows. Exactly one record is read, whatever the count. */
ABFFIO_API int ABF_WriteScopeConfig(int file_number, ABFFileHeader *header, int trace_count,
                                    const ABFScopeConfig *scope, int *error);
/* Adds the annotation "name,value"; the name must be non-empty and hold no comma. */
ABFFIO_API int ABF_WriteStringAnnotation(int file_number, ABFFileHeader *header, const char *name,
                                         const char *value, int *error);
/* Appends samples (count 16-bit samples, whole rows of the file's channels).
 * flags must be ABF_APPEND and start 0; a count of 0 writes nothing. On
 * failure nothing of this call counts as written. header may be null; when
 * given, its sample and episode counts are updated. */
ABFFIO_API int ABF_MultiplexWrite(int file_number, ABFFileHeader *header, unsigned flags, const void *buffer,
                                  unsigned start, unsigned count, int *error);
/* Writes the header, scope configuration and annotations as they stand,
 * taking names, units, scales, filters and display settings from the
 * record when it is not null (its channel count, sampling sequence, mode and
 * format must be those the file was opened with). Writing may continue. */
ABFFIO_API int ABF_UpdateHeader(int file_number, ABFFileHeader *header, int *error);
/* Writes the final header as ABF_UpdateHeader would with the last record
 * given, and closes the file. The file number is released even on failure. */
ABFFIO_API int ABF_Close(int file_number, int *error);

#endif

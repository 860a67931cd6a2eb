/* PelmoraAmp: patch-clamp amplifier library, C interface. */
#ifndef PELMORA_AMP_H
#define PELMORA_AMP_H

#include <stddef.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
/* C linkage turns off C++ name mangling, so C and C++ callers link against the same symbol names.
   It also rules out overloading, which is why variants carry suffixes such as _ex, _i, _f and _d. */
#define PELMORA_EXTERN_C extern "C"
#else
/* In C a function declaration is extern anyway; the word only keeps the macro from being empty. */
#define PELMORA_EXTERN_C extern
#endif

#if defined(PELMORA_BUILDING_AMP)
/* Default visibility keeps the marked functions exported even when the library is compiled with
   -fvisibility=hidden. A function declared without PELMORA_API would then fail to link for
   callers. The attribute is GCC and Clang syntax. */
#define PELMORA_API PELMORA_EXTERN_C __attribute__((visibility("default")))
#else
#define PELMORA_API PELMORA_EXTERN_C
#endif

/* Error codes returned by every function but pelmora_error_message. */
typedef enum PELMORA_ERRNUM {
    /* Success is zero, so callers can test a result with != 0, as the acquisition thread does
       after pelmora_acquire_read_i. The functions return plain int, so a result needs a cast
       before it goes to pelmora_error_message in C++. */
    PELMORA_ERR_OK = 0,
    PELMORA_ERR_NOT_IMPLEMENTED = 1,
    PELMORA_ERR_NOT_SUPPORTED = 2,
    PELMORA_ERR_BAD_HANDLE = 3,
    PELMORA_ERR_INVALID_CHANNEL = 4,
    PELMORA_ERR_INVALID_STIMULUS = 5,
    PELMORA_ERR_INVALID_CHOICE = 6,
    PELMORA_ERR_ALLCHAN_NOT_ALLOWED = 7,
    PELMORA_ERR_RETURN_POINTER_NULL = 8,
    PELMORA_ERR_ARGUMENT_POINTER_NULL = 9,
    PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE = 10,
    PELMORA_ERR_INVALID_REGISTER_COMBINATION = 11,
    PELMORA_ERR_DEVICE_CONTENTION = 12,
    PELMORA_ERR_INTERNAL = 13,
    PELMORA_ERR_FILE_DOES_NOT_EXIST = 14,
    PELMORA_ERR_BAD_FILE_FORMAT = 15,
    PELMORA_ERR_STD_EXCEPTION = 16,
    PELMORA_ERRO_UNKNOWN_EXCEPTION = 17,
    /* From here the codes start a new block at each multiple of 256, so code / 256 gives the
       group: 257 / 256 = 1 for opening a device, 514 / 256 = 2 for stimuli, 770 / 256 = 3 for
       acquisition. A new code belongs inside its block, and existing values must stay, since
       compiled callers hold them as numbers. */
    PELMORA_ERR_OKLIB_NOT_FOUND = 256,
    PELMORA_ERR_DEVICE_OPEN_FAILED = 257,
    PELMORA_ERR_DEVICE_INIT_FAILED = 258,
    PELMORA_ERR_INVALID_DEVICE_INDEX = 259,
    PELMORA_ERR_BAD_FIRMWARE_VERSION = 260,
    PELMORA_ERR_STIMULUS_INVALID_SEGMENT_COUNT = 512,
    PELMORA_ERR_STIMULUS_INVALID_DURATION = 513,
    PELMORA_ERR_STIMULUS_INVALID_VALUE = 514,
    PELMORA_ERR_STIMULUS_INVALID_DURATION_DELTA = 515,
    PELMORA_ERR_STIMULUS_INVALID_VALUE_DELTA = 516,
    PELMORA_ERR_STIMULUS_INVALID_RAMP_STEP_COUNT = 517,
    PELMORA_ERR_STIMULUS_INVALID_RAMP_END_VALUE = 518,
    PELMORA_ERR_STIMULUS_INVALID_DELTA_COUNT = 519,
    PELMORA_ERR_STIMULUS_INVALID_REPEAT_COUNT = 520,
    PELMORA_ERR_STIMULUS_INVALID_SEGMENT_SEQUENCE = 521,
    PELMORA_ERR_STIMULUS_INVALID_SIZE = 522,
    PELMORA_ERR_INVALID_SAMPLE_PERIOD = 768,
    PELMORA_ERR_HW_BUFFER_OVERFLOW = 769,
    PELMORA_ERR_SW_BUFFER_OVERFLOW = 770,
    PELMORA_ERR_ACQ_CRC_FAILED = 771,
    PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW = 772,
    /* Any int is a valid value of the type (callers may pass any code). */
    PELMORA_ERRNUM_INT_MIN = -2147483647 - 1,
    /* In C++ an enum without a fixed underlying type covers only the range its enumerators need,
       and converting an int beyond that range is undefined. The two extremes stretch the range to
       the whole of int. The minimum is written as -2147483647 - 1 because 2147483648 itself does
       not fit an int. */
    PELMORA_ERRNUM_INT_MAX = 2147483647
} PELMORA_ERRNUM;

/* Stands for every channel wherever an operation accepts it. */
#define PELMORA_ALL_CHANNELS 0x8000

/* Amplifier models. */
typedef enum PELMORA_HW_MODEL {
    /* Zero is also what a zero-filled pelmora_hw_props holds, so a struct that was never filled
       reads as this value and not as a particular model. */
    PELMORA_HW_MODEL_AUTO_DETECT = 0,
    PELMORA_HW_MODEL_KORVAL = 1,
    PELMORA_HW_MODEL_KORVAL_PLUS = 2,
    PELMORA_HW_MODEL_ZUK = 3,
    PELMORA_HW_MODEL_GORLANDE = 4,
    PELMORA_HW_MODEL_SALVINE = 5,
    PELMORA_HW_MODEL_MERIDO = 6,
    PELMORA_HW_MODEL_VESKA = 7,
    PELMORA_HW_MODEL_BELNOR = 8,
    PELMORA_HW_MODEL_OBRIVAN = 9,
    PELMORA_HW_MODEL_NIXO = 10,
    /* Any int is a valid value of the type (callers may pass any code). */
    PELMORA_HW_MODEL_INT_MIN = -2147483647 - 1,
    PELMORA_HW_MODEL_INT_MAX = 2147483647
} PELMORA_HW_MODEL;

/* Compensation registers selectable through the interface. */
typedef enum PELMORA_REGISTER {
    /* The codes run from 0 to 12 without a gap, so a table indexed by register needs 13 entries.
       Check the range before indexing, because the type admits any int. */
    PELMORA_REG_CFAST = 0,
    PELMORA_REG_CSLOW_A = 1,
    PELMORA_REG_CSLOW_B = 2,
    PELMORA_REG_CSLOW_C = 3,
    PELMORA_REG_CSLOW_D = 4,
    PELMORA_REG_RSERIES = 5,
    PELMORA_REG_LEAK = 6,
    PELMORA_REG_JP = 7,
    PELMORA_REG_JP_FINE = 8,
    PELMORA_REG_LEAK_FINE = 9,
    PELMORA_REG_ICMD_OFFSET = 10,
    PELMORA_REG_BOOST_FREQ = 11,
    PELMORA_REG_BOOST_GAIN = 12,
    /* Any int is a valid value of the type (callers may pass any code). */
    PELMORA_REGISTER_INT_MIN = -2147483647 - 1,
    PELMORA_REGISTER_INT_MAX = 2147483647
} PELMORA_REGISTER;

/* Per-channel offset-adjust mode of the automatic compensation, 0 to 3. */
typedef enum PELMORA_OFFSET_ADJUST_MODE {
    PELMORA_OFFSET_ADJUST_MODE_0 = 0,
    PELMORA_OFFSET_ADJUST_MODE_1 = 1,
    PELMORA_OFFSET_ADJUST_MODE_2 = 2,
    PELMORA_OFFSET_ADJUST_MODE_3 = 3,
    /* Any int is a valid value of the type (callers may pass any code). */
    PELMORA_OFFSET_ADJUST_MODE_INT_MIN = -2147483647 - 1,
    PELMORA_OFFSET_ADJUST_MODE_INT_MAX = 2147483647
} PELMORA_OFFSET_ADJUST_MODE;

/* Segment types of a stimulus (the type field of the segment records). */
#define PELMORA_SEGMENT_SET 0
/* The type fields of the segment records are plain int, so the compiler does not check that they
   hold one of these three values. */
#define PELMORA_SEGMENT_DELTA 1
#define PELMORA_SEGMENT_RAMP 2

/* Text fields are zero-terminated wide texts within their capacity. */
#define PELMORA_TEXT_SIZE 32
/* Both sizes count wchar_t elements including the terminator, so 255 characters fit here and 31 in
   a PELMORA_TEXT_SIZE field. The byte size depends on the platform: with the 4-byte wchar_t of
   Linux, 32 elements take 128 bytes. */
#define PELMORA_DESCRIPTION_SIZE 256

/* Properties of an amplifier. */
typedef struct pelmora_hw_props {
    /* The caller provides the struct and the library fills it, so both sides must agree on its
       layout. Adding, removing or reordering members breaks callers that were compiled against the
       old one, and no size field exists to detect it. */
    PELMORA_HW_MODEL hw_model;
    /* The texts are arrays inside the struct, so copying the struct copies them too and leaves no
       pointer into library memory. */
    wchar_t device_name[PELMORA_TEXT_SIZE];
    wchar_t serial_number[PELMORA_TEXT_SIZE];
    int hwvers;
    /* The acquisition thread sizes its capture data by this count and reads channels 0 to nchans -
       1 in each round, up to the limit of its own buffers. */
    int nchans;
    int nslots;
    int nsources;
    int ngains;
    int ncslows;
    int n_utility_dacs;
    /* Stimulus indices passed to pelmora_stimulus_set_ex by the acquisition thread stay below this
       count; further stimuli of a protocol are not sent. */
    int nstimuli;
    int max_stimulus_segments;
    /* The compiler pads between these flags and the doubles that follow. Code in another language
       that mirrors the struct has to reproduce this padding, not pack the members. */
    bool supports_async_stimulus;
    bool supports_oscope;
    bool supports_vcmd;
    double stimulus_value_min;
    double stimulus_value_max;
    double stimulus_value_lsb;
    double stimulus_ramp_step_size;
    bool supports_icmd;
    double stimulus_segment_duration_max;
    double stimulus_segment_duration_lsb;
    int stimulus_delta_count_max;
    int stimulus_repeat_count_max;
    int stimulus_ramp_steps_max;
    bool supports_zap;
    double zap_value_min;
    double zap_value_max;
    double zap_value_lsb;
    bool supports_bessel;
    int bessel_value_min;
    int bessel_value_max;
    double utility_dac_min;
    double utility_dac_max;
    double utility_dac_lsb;
    /* In seconds. The acquisition thread derives its period as a whole multiple of this value: a
       minimum of 5e-6 with multiplier 4 gives 20 microseconds. */
    double sample_period_min;
    double sample_period_max;
    double sample_period_lsb;
    int bits_per_sample;
    int user_config_count;
    wchar_t user_config_name[PELMORA_TEXT_SIZE];
} pelmora_hw_props;

/* Further properties of an amplifier. */
typedef struct pelmora_hw_props_ex_01 {
    wchar_t acquisition_units[PELMORA_TEXT_SIZE];
    wchar_t stimulus_units[PELMORA_TEXT_SIZE];
    int slew_count;
    double stimulus_fine_min;
    double stimulus_fine_max;
    bool supports_hpf;
    int hpf_value_min;
    int hpf_value_max;
    bool supports_stimulus_select;
    bool supports_stimulus_steer;
    /* These fields hold their place in the layout: removing them would shift trigger_debounce_min
       and the members after it. */
    int reserved_a; /* the four reserved fields are filled by the models, read by nobody */
    int reserved_b;
    int reserved_c;
    int reserved_d;
    double trigger_debounce_min;
    double trigger_debounce_max;
    double trigger_debounce_lsb;
    bool iclamp_config;
    bool vclamp_config;
    bool supports_telegraph;
    int gain1_count;
    wchar_t gain1_title[PELMORA_TEXT_SIZE];
    int gain2_count;
    wchar_t gain2_title[PELMORA_TEXT_SIZE];
} pelmora_hw_props_ex_01;

/* Version of the library. */
typedef struct pelmora_lib_props {
    /* Compare versions part by part and as numbers: 2.10.0 comes after 2.9.5, though a text
       comparison would order them the other way. Note that v_min is a version part here, while in
       pelmora_reg_props the same name is a limit. */
    int v_maj;
    int v_min;
    int v_dot;
    wchar_t description[PELMORA_DESCRIPTION_SIZE];
} pelmora_lib_props;

/* Properties of one compensation register. */
typedef struct pelmora_reg_props {
    wchar_t label[PELMORA_TEXT_SIZE];
    wchar_t units[PELMORA_TEXT_SIZE];
    bool supported;
    bool can_be_disabled;
    /* These limits are in the units named above, whereas pct_lsb belongs to the percent scale of
       pelmora_chan_set_pct and pelmora_chan_get_pct. Do not mix the two when rounding a value. */
    double v_min;
    double v_max;
    double v_lsb;
    int v_divisions;
    double v_default;
    double pct_lsb;
} pelmora_reg_props;

/* One segment of a stimulus. */
typedef struct pelmora_stimulus_segment {
    /* With 8-byte alignment of double this record takes 48 bytes: 4 for the type, 4 of padding, 32
       for the doubles, 4 for ramp_steps and 4 of padding at the end. */
    int type;
    double value;
    double value_delta;
    double duration;
    double duration_delta;
    int ramp_steps;
} pelmora_stimulus_segment;

/* One segment of a stimulus with its digital outputs and slew rate. */
typedef struct pelmora_stimulus_segment_ex {
    /* The first six members match pelmora_stimulus_segment, but an array of one must not be passed
       as the other. With 8-byte alignment this record takes 56 bytes against 48, so from the
       second element on each field would be read from the wrong place. */
    int type;
    double value;
    double value_delta;
    double duration;
    double duration_delta;
    int ramp_steps;
    int digital_out;
    int slew;
} pelmora_stimulus_segment_ex;

/* One reading of the system monitor. */
typedef struct pelmora_system_monitor_result {
    wchar_t label[PELMORA_TEXT_SIZE];
    wchar_t units[PELMORA_TEXT_SIZE];
    int board_index;
    int board_result_index;
    /* The measured value comes with its own expected value and limits, so one record is enough to
       judge a reading without a second call. */
    double value;
    double value_expected;
    double value_expected_min;
    double value_expected_max;
} pelmora_system_monitor_result;

/* Callbacks: error (handle, code, message), acquisition (handle, channel,
   samples) and stimulus (handle, stimulus index, sample count). */
typedef void (*pelmora_error_callback)(int h, int errnum, const wchar_t* message);
/* The callbacks get no user pointer, so a program with several amplifiers has to find its own
   state through the handle. In C++ a lambda converts to these types only if it captures nothing. */
typedef void (*pelmora_acquire_callback)(int h, int channel, unsigned int samples);
/* The count is 64 bits wide because long runs exceed 32: at 200 kHz a 32-bit counter would wrap
   after 4294967296 / 200000 = 21475 seconds, about six hours. */
typedef void (*pelmora_stimulus_callback)(int h, int stimulus_index, unsigned long long sample_count);

/* The message text of an error code, owned by the library for the life of the
   process; a null pointer for a code without a message. */
PELMORA_API const wchar_t* pelmora_error_message(PELMORA_ERRNUM errnum);

/* Tracing: open the trace file under the given name (truncating it), or close
   it when the name is empty. A file that cannot be opened (or is a symbolic
   link) gives PELMORA_ERR_FILE_DOES_NOT_EXIST and leaves tracing off. */
PELMORA_API int pelmora_debug(const char* filename);
/* The void is needed for C, where before C23 empty parentheses would let a call with stray
   arguments compile. */
PELMORA_API int pelmora_debug_default(void);

/* The error callback of an amplifier; a null callback removes it. */
PELMORA_API int pelmora_error_set_callback(int h, pelmora_error_callback callback);

/* Enumeration, opening and closing. Handles are 0 .. 1023. */
PELMORA_API int pelmora_enumerate(int* device_count);
PELMORA_API int pelmora_enumerate_get(int device_index, pelmora_hw_props* description);
/* A device index is used only up to this point; the calls on an open amplifier take the handle
   stored in *ph. Because 0 is a valid handle, a variable that means "not open" should hold a
   negative number. */
PELMORA_API int pelmora_initialize(int* ph, int device_index);
PELMORA_API int pelmora_initialize_pair(int* ph, int hA, int hB);
/* File and folder names are char strings throughout, while labels and messages are wide, so a
   label needs converting before it can become part of a file name. */
PELMORA_API int pelmora_initialize_from_file(int* ph, const char* filename);
PELMORA_API int pelmora_finalize(int h);
PELMORA_API int pelmora_finalize_to_file(int h, const char* filename);

/* Properties, user configurations, labels and direct register writes. */
PELMORA_API int pelmora_get_lib_props(pelmora_lib_props* props);
/* The acquisition thread calls this at the start of every run, so the sample period and channel
   count it works with are those of the current configuration and not of an earlier one. */
PELMORA_API int pelmora_get_hw_props(int h, pelmora_hw_props* hwprops);
PELMORA_API int pelmora_get_hw_props_ex_01(int h, pelmora_hw_props_ex_01* hwprops_ex_01);
PELMORA_API int pelmora_user_config_get(int h, int user_config, pelmora_hw_props* description);
PELMORA_API int pelmora_user_config_get_current(int h, int* user_config);
PELMORA_API int pelmora_user_config_set(int h, int user_config);
PELMORA_API int pelmora_get_reg_props(int h, PELMORA_REGISTER r, pelmora_reg_props* regprops);
/* The label getters store a pointer in *label instead of filling a buffer, so pass the address of
   a const wchar_t* and do not free the result. Copy the text if it has to outlast the handle: only
   pelmora_error_message promises a text for the life of the process. */
PELMORA_API int pelmora_get_gain_label(int h, int gain_index, const wchar_t** label);
PELMORA_API int pelmora_get_gain1_label(int h, int gain_index, const wchar_t** label);
PELMORA_API int pelmora_get_gain2_label(int h, int gain_index, const wchar_t** label);
PELMORA_API int pelmora_get_source_label(int h, int source_index, const wchar_t** label);
PELMORA_API int pelmora_get_slew_label(int h, int slew_index, const wchar_t** label);
PELMORA_API int pelmora_debug_get_amp_config(int h, int* config);
PELMORA_API int pelmora_debug_write_i2c(int h, int channel, int address, int value);
PELMORA_API int pelmora_debug_write_hw(int h, int channel, int address, int value);
PELMORA_API int pelmora_debug_write_amp(int h, int address, int value);

/* Channel settings; channel 0x8000 (PELMORA_ALL_CHANNELS) addresses every
   channel where a setter accepts it. */
PELMORA_API int pelmora_chan_set_gain(int h, int channel, int g);
/* Keep channel numbers in an int. PELMORA_ALL_CHANNELS is 32768, one more than a 16-bit short can
   hold, and would typically turn into -32768 there. */
PELMORA_API int pelmora_chan_set_gain1(int h, int channel, int g);
PELMORA_API int pelmora_chan_set_gain2(int h, int channel, int g);
PELMORA_API int pelmora_chan_get_gain(int h, int chan, int* g);
PELMORA_API int pelmora_chan_get_gain1(int h, int chan, int* g);
PELMORA_API int pelmora_chan_get_gain2(int h, int chan, int* g);
PELMORA_API int pelmora_chan_set_source(int h, int chan, int src);
PELMORA_API int pelmora_chan_get_source(int h, int chan, int* src);
/* The index is that of a stimulus slot, as in pelmora_stimulus_set. What a stimulus contains and
   which channel plays it are thus set by separate calls. */
PELMORA_API int pelmora_chan_set_stimulus(int h, int chan, int index);
PELMORA_API int pelmora_chan_get_stimulus(int h, int chan, int* index);
PELMORA_API int pelmora_chan_set_bessel(int h, int channel, int value);
PELMORA_API int pelmora_chan_get_bessel(int h, int channel, int* value);
PELMORA_API int pelmora_chan_set_hpf(int h, int channel, int value);
PELMORA_API int pelmora_chan_get_hpf(int h, int channel, int* value);
/* One pair of functions serves all compensation registers, with r choosing between them. Value and
   enable state are separate settings; can_be_disabled in pelmora_reg_props tells whether the
   second applies to a register. */
PELMORA_API int pelmora_chan_set(int h, PELMORA_REGISTER r, int chan, double value);
PELMORA_API int pelmora_chan_get(int h, PELMORA_REGISTER r, int chan, double* value);
PELMORA_API int pelmora_chan_set_pct(int h, PELMORA_REGISTER r, int chan, double value);
PELMORA_API int pelmora_chan_get_pct(int h, PELMORA_REGISTER r, int chan, double* value);
PELMORA_API int pelmora_chan_set_enable(int h, PELMORA_REGISTER r, int chan, bool value);
PELMORA_API int pelmora_chan_get_enable(int h, PELMORA_REGISTER r, int chan, bool* value);
PELMORA_API int pelmora_chan_set_digital_leak(int h, int channel, double digital_leak);
PELMORA_API int pelmora_chan_get_digital_leak(int h, int channel, double* digital_leak);
PELMORA_API int pelmora_chan_set_digital_leak_enable(int h, int channel, bool enable);
PELMORA_API int pelmora_chan_get_digital_leak_enable(int h, int channel, bool* enable);
PELMORA_API int pelmora_chan_set_iclamp_enable(int h, int channel, bool enable);
PELMORA_API int pelmora_chan_get_iclamp_enable(int h, int channel, bool* enable);
PELMORA_API int pelmora_chan_set_vcmd_enable(int h, int channel, bool enable);
PELMORA_API int pelmora_chan_get_vcmd_enable(int h, int channel, bool* enable);
PELMORA_API int pelmora_chan_set_boost_enable(int h, int channel, bool enable);
PELMORA_API int pelmora_chan_get_boost_enable(int h, int channel, bool* enable);
PELMORA_API int pelmora_chan_get_boost_enable_supported(int h, bool* supported);
PELMORA_API int pelmora_telegraph_enable(int h, bool enable);

/* Filter value conversions: Bessel code <-> kHz, high-pass value <-> Hz. */
PELMORA_API int pelmora_bessel_value2freq(int h, int value, double* kHz);
/* The result is a whole code, so a frequency between two codes cannot be kept exactly. Convert the
   code back with pelmora_bessel_value2freq to show the frequency that really applies. */
PELMORA_API int pelmora_bessel_freq2value(int h, double kHz, int* value);
PELMORA_API int pelmora_hpf_value2freq(int h, int value, double* Hz);
/* Takes Hz where the Bessel conversion takes kHz: 1.5 kHz is 1.5 there and 1500 here. */
PELMORA_API int pelmora_hpf_freq2value(int h, double Hz, int* value);

/* Stimuli: segments, counts, holding levels, slew, steering, zap, streaming. */
PELMORA_API int pelmora_stimulus_set(int h, const pelmora_stimulus_segment* segments, int segment_count,
                                     int delta_count, int repeat_count, int index);
/* The last four arguments are all int, so swapping the counts and the index compiles without a
   warning. The array is const and counted in elements, not bytes, and index selects the stimulus
   slot to program. */
PELMORA_API int pelmora_stimulus_set_ex(int h, const pelmora_stimulus_segment_ex* segments, int segment_count,
                                        int delta_count, int repeat_count, int index);
PELMORA_API int pelmora_stimulus_get(int h, pelmora_stimulus_segment* segments, int segments_max,
                                     int* segments_in_stimulus, int* delta_count, int* repeat_count, int index);
/* segments_max is the capacity of the caller's array in elements. Compare *segments_in_stimulus
   with it before using the array, so that a longer stimulus is not taken for a complete one. */
PELMORA_API int pelmora_stimulus_get_ex(int h, pelmora_stimulus_segment_ex* segments, int segments_max,
                                        int* segments_in_stimulus, int* delta_count, int* repeat_count, int index);
/* Sample counts return 0 after a reported failure. */
PELMORA_API unsigned long long pelmora_stimulus_sample_count(int h, const pelmora_stimulus_segment* segments,
                                                             int segment_count, int delta_count, int repeat_count,
                                                             double sample_period);
PELMORA_API unsigned long long pelmora_stimulus_sample_count_ex(int h, const pelmora_stimulus_segment_ex* segments,
                                                                int segment_count, int delta_count,
                                                                int repeat_count, double sample_period);
/* Covers one delta iteration and returns an int, while the full counts are unsigned long long. The
   result is limited to 2147483647 samples, about 10737 seconds at a period of 5 microseconds. */
PELMORA_API int pelmora_stimulus_sample_count_partial(int h, const pelmora_stimulus_segment* segments,
                                                      int segment_count, int delta_iteration, double sample_period);
PELMORA_API int pelmora_stimulus_sample_count_partial_ex(int h, const pelmora_stimulus_segment_ex* segments,
                                                         int segment_count, int delta_iteration,
                                                         double sample_period);
PELMORA_API unsigned long long pelmora_stimulus_index_sample_count(int h, int index, double sample_period);
/* The value comes before the index. Swapped arguments still compile, because int and double
   convert into each other: (h, 2, 1.5) would mean value 2.0 and index 1. */
PELMORA_API int pelmora_stimulus_set_hold(int h, double value, int index);
PELMORA_API int pelmora_stimulus_set_slew(int h, int choice, int index);
PELMORA_API int pelmora_stimulus_steer(int h, int stimulus_index, int destination_index, bool enable);
/* channel_list is not const, so a C++ caller with a const array has to copy it first.
   channel_count is its number of entries. */
PELMORA_API int pelmora_stimulus_zap(int h, double duration, double amplitude, int* channel_list, int channel_count);
PELMORA_API int pelmora_stimulus_stream_initialize(int h, short* data, int size);
PELMORA_API int pelmora_stimulus_stream_write(int h, short* data, int size);
PELMORA_API int pelmora_stimulus_stream_end(int h);
PELMORA_API int pelmora_stimulus_set_callback(int h, pelmora_stimulus_callback f);

/* Acquisition control. */
PELMORA_API int pelmora_acquire_start(int h, int sample_period_multiplier, bool continuous, bool start_stimuli,
                                      bool continuous_stimuli, bool start_on_trigger);
/* The multiplier comes last here but directly after the handle in pelmora_acquire_start. Since
   bool and int convert silently, arguments in the order of the other function compile and mean
   something else. */
PELMORA_API int pelmora_acquire_start_stimulus(int h, int stimulus_index, bool start, bool continuous,
                                               int sample_period_multiplier);
PELMORA_API int pelmora_acquire_start_stimuli(int h, const int* stimulus_indices, int count, bool start,
                                              bool continuous, int sample_period_multiplier);
PELMORA_API int pelmora_acquire_stop(int h);
PELMORA_API int pelmora_acquire_stop_stimulus(int h, int stimulus_index, bool continuous);
PELMORA_API int pelmora_acquire_set_trigger_in_mode(int h, bool active_high, double debounce_delay);
PELMORA_API int pelmora_acquire_enable_channel(int h, int channel, bool enable);

/* Acquisition data. */
PELMORA_API int pelmora_acquire_samples_available(int h, int chan, unsigned int* samples_available);
/* requested_samples must not exceed what data can hold. The acquisition thread treats zero samples
   together with the last-sample flag as the end of a sweep; zero samples without the flag only
   mean that nothing is waiting yet. */
PELMORA_API int pelmora_acquire_read_i(int h, int chan, int requested_samples, short* data,
                                       unsigned int* actual_samples, unsigned long long* first_sample_timestamp,
                                       bool* last_sample_flag);
PELMORA_API int pelmora_acquire_read_f(int h, int chan, int requested_samples, float* data,
                                       unsigned int* actual_samples, unsigned long long* first_sample_timestamp,
                                       bool* last_sample_flag);
/* The three read functions differ in the sample type, so the same request needs different space:
   1024 samples take 2048 bytes as short, 4096 as float and 8192 as double. */
PELMORA_API int pelmora_acquire_read_d(int h, int chan, int requested_samples, double* data,
                                       unsigned int* actual_samples, unsigned long long* first_sample_timestamp,
                                       bool* last_sample_flag);
PELMORA_API int pelmora_acquire_read_clip_detect(int h, int chan, bool* clipping_detected);
/* Raw samples mean nothing without this scale, so the acquisition thread stores it per channel in
   the capture file and asks for it again after each block it reads for display. */
PELMORA_API int pelmora_acquire_i2d_scale(int h, int chan, double* scale);
PELMORA_API int pelmora_acquire_set_buffer_size(int h, unsigned int samples_per_chan);
PELMORA_API int pelmora_acquire_enable_auto_zero(int h, int channel, bool enable, int window_size);
PELMORA_API int pelmora_acquire_set_offsets(int h, int g, double* offs);
PELMORA_API int pelmora_acquire_get_offsets(int h, int g, double* offs);
PELMORA_API int pelmora_acquire_set_callback(int h, pelmora_acquire_callback f, unsigned int samples_per_callback);

/* Automatic procedures and calibration. */
PELMORA_API int pelmora_auto_offset(int h, double jp_delta, int unused_stimulus_index);
/* The unused index still has to be passed, because it is part of the signature that compiled
   callers rely on. */
PELMORA_API int pelmora_auto_scale(int h, bool enable, int unused_stimulus_index);
PELMORA_API int pelmora_auto_scale_enable(int h, bool enable);
PELMORA_API int pelmora_auto_scale_enable_get(int h, bool* enable);
PELMORA_API int pelmora_auto_calibrate(int h, bool enable, int unused_stimulus_index);
PELMORA_API int pelmora_auto_calibrate_enable(int h, bool enable);
PELMORA_API int pelmora_auto_calibrate_enable_get(int h, bool* enable);
PELMORA_API int pelmora_auto_calibrate_set(int h, int channel, int offset);
PELMORA_API int pelmora_auto_calibrate_get(int h, int channel, int* offset);
PELMORA_API int pelmora_calibrate_all(int h);
PELMORA_API int pelmora_calibrate_save(int h, const char* foldername, const char* filename);
PELMORA_API int pelmora_calibrate_load(int h, const char* foldername, const char* filename);
/* Eight bool flags stand in a row after four doubles, so the compiler cannot notice two that are
   exchanged. Check a call against this order: leak, digital_leak, cfast, the four cslow flags,
   artifact. */
PELMORA_API int pelmora_auto_comp(int h, double v_hold, double t_hold, double v_step, double t_step, bool leak,
                                  bool digital_leak, bool cfast, bool cslow_a, bool cslow_b, bool cslow_c,
                                  bool cslow_d, bool artifact, double bias, int iterations, int stimulus_index);
PELMORA_API int pelmora_auto_comp_offset_adjust_mode_set(int h, int channel, PELMORA_OFFSET_ADJUST_MODE mode);
PELMORA_API int pelmora_auto_comp_offset_adjust_mode_get(int h, int channel, PELMORA_OFFSET_ADJUST_MODE* mode);
PELMORA_API int pelmora_auto_artifact_update(int h, double v_hold, double t_hold, double v_step, double t_step,
                                             int iterations, int unused_stimulus_index);
PELMORA_API int pelmora_auto_artifact_enable(int h, bool enable, int stimulus_index);
PELMORA_API int pelmora_auto_artifact_set(int h, int channel, double* artifact, int size);
/* max_size is the capacity of the array in doubles. Ask pelmora_auto_artifact_get_size first to
   allocate enough, and use only *actual_size entries afterwards. */
PELMORA_API int pelmora_auto_artifact_get(int h, int channel, double* artifact, int max_size, int* actual_size);
PELMORA_API int pelmora_auto_artifact_get_size(int h, int channel, int* size);
PELMORA_API int pelmora_auto_artifact_get_capacitance(int h, int channel, double* capacitance);
PELMORA_API int pelmora_auto_artifact_decay_start(int h, double time_fraction);
PELMORA_API int pelmora_auto_frequency_boost_filter(int h, int lpf_width, int stimulus);

/* Software filter of every channel (channel 0x8000: all channels). */
PELMORA_API int pelmora_sw_filter_set(int h, double* kernel, int kernel_size, int channel);
/* A box filter is a moving average: width 4 corresponds to a kernel of four equal weights of 0.25.
   pelmora_sw_filter_set takes a kernel with weights of the caller's choice. */
PELMORA_API int pelmora_sw_filter_set_box(int h, int width, int channel);
PELMORA_API int pelmora_sw_filter_set_lanczos(int h, double width, int quality, int channel);
PELMORA_API int pelmora_sw_filter_enable(int h, bool enable, int channel);
PELMORA_API int pelmora_sw_filter_auto_downsample(int h, bool enable, int channel);

/* Diagnostics and system monitor. */
PELMORA_API int pelmora_diagnostics_run(int h, int* pass_count, int* fail_count);
PELMORA_API int pelmora_diagnostics_get_pass(int h, int pass_index, const wchar_t** msg);
/* Passes and failures are two separate lists with their own indices, sized by the two counts of
   pelmora_diagnostics_run. Run the diagnostics before asking for messages. */
PELMORA_API int pelmora_diagnostics_get_failure(int h, int fail_index, const wchar_t** msg);
PELMORA_API int pelmora_system_monitor_run(int h, int* result_count, int* results_per_controller,
                                           int* results_per_slot);
/* result_index refers to the results counted by pelmora_system_monitor_run, so run it first. The
   record is the caller's own memory. */
PELMORA_API int pelmora_system_monitor_get(int h, int result_index, pelmora_system_monitor_result* result);
PELMORA_API int pelmora_system_monitor_dynamic_enumerate_get(int h, int monitor_index,
                                                             pelmora_system_monitor_result* info);
PELMORA_API int pelmora_system_monitor_dynamic_set(int h, int monitor_index);

/* Utility outputs. */
PELMORA_API int pelmora_utility_set_stimulus(int h, int channel, int stimulus_index);
PELMORA_API int pelmora_utility_trigger_out(int h, int index);
/* The value has to lie between utility_dac_min and utility_dac_max of pelmora_hw_props. As in
   pelmora_stimulus_set_hold, it stands before the index. */
PELMORA_API int pelmora_utility_dac_set(int h, double value, int index);

#endif /* PELMORA_AMP_H */

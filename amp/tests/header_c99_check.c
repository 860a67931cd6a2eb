/* Compiled as strict C99: the public header must stay usable from C. */
#include "pelmora_amp.h"

/* Uses the public header's structures, enumerations, callback type and message function from C, so
   that a construct C99 rejects stops the build. The callback casts its parameters to void because
   it needs none of them. */
static void on_error(int h, int errnum, const wchar_t* message) {
    (void)h;
    (void)errnum;
    (void)message;
}

int pelmora_header_c99_check(void);

/* The structures start uninitialised, so each field read in the return expression is assigned
   first. The description is written at its last element and read at 255, which is the same element
   only when PELMORA_DESCRIPTION_SIZE is 256. */
int pelmora_header_c99_check(void) {
    pelmora_hw_props props;
    pelmora_hw_props_ex_01 props_ex;
    pelmora_lib_props lib;
    pelmora_reg_props reg;
    pelmora_stimulus_segment seg = {PELMORA_SEGMENT_SET, -0.07, 0.0, 0.1, 0.0, 0};
    pelmora_stimulus_segment_ex seg_ex = {PELMORA_SEGMENT_RAMP, 0.0, 0.01, 0.001, 0.0, 10, 0, 1};
    pelmora_system_monitor_result result;
    pelmora_error_callback cb = on_error;
    PELMORA_REGISTER r = PELMORA_REG_BOOST_GAIN;
    PELMORA_OFFSET_ADJUST_MODE m = PELMORA_OFFSET_ADJUST_MODE_3;
    PELMORA_ERRNUM e = PELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    props.hw_model = PELMORA_HW_MODEL_NIXO;
    props.supports_vcmd = true;
    props_ex.gain2_title[0] = L'\0';
    lib.description[PELMORA_DESCRIPTION_SIZE - 1] = L'\0';
    reg.label[0] = L'\0';
    result.units[0] = L'\0';
    cb(0, (int)e, pelmora_error_message(e));
    return (int)props.hw_model + (int)props_ex.gain2_title[0] + (int)lib.description[255] +
           (int)reg.label[0] + (int)result.units[0] + seg.type + seg_ex.slew + (int)r + (int)m +
           PELMORA_ALL_CHANNELS;
}

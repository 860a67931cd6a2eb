/* Test controls of the simulated FPGA boards behind the FrontPanel interface.
 *
 * The boards come from the file that PELMORA_SIM_CONFIG names (its "fpga"
 * lines), or, with the variable unset, one 16-channel Korval Plus board. Every
 * channel of a board streams its model cell (the line's cell keys give channel
 * 0's cell, the others vary a little from it), measured through the headstage
 * settings the driver wrote, under the stimulus it programmed; "signal=ramp"
 * on a line streams the test ramp (raw (sample + 1000 x channel) & 0x7FFF) instead. Each
 * board keeps a journal of what the driver sent it: one text line per wire-in,
 * update, trigger, configuration and pipe write, with the command words of
 * pipe 0x90 decoded (the line forms are listed in src/board.h). */
#ifndef PELMORA_FRONTPANEL_SIM_H
#define PELMORA_FRONTPANEL_SIM_H

#include <stddef.h>

#include "frontpanel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds the boards from the configuration; 0, or -1 with the message in
 * pelmoraSim_LastError (a malformed file names its line). */
FRONTPANEL_API int pelmoraSim_Reload(void);
FRONTPANEL_API const char* pelmoraSim_LastError(void);
/* The journal of a board as lines joined by '\n'; returns the bytes the whole
 * text needs (with its terminator), copies what fits into buffer. */
FRONTPANEL_API size_t pelmoraSim_Journal(const char* serial, char* buffer, size_t size);
FRONTPANEL_API void pelmoraSim_ClearJournal(const char* serial);
/* Faults and settings of a board; 0, or -1 for an unknown board or name:
 *   "fail_open" (1: opening fails), "fail_configure" (1: bit files are refused),
 *   "short_read" (n: the next n sample reads move half the bytes asked),
 *   "fail_read" (n: the next n sample reads fail),
 *   "fail_read_after_stim_write" (n: the first register or I2C write after the
 *       next stimulus start command makes the next n sample reads fail),
 *   "monitor_raw" (every monitor point reads this raw word; -1: healthy rails),
 *   "overflow" (1: the board's FIFO overflows now),
 *   "speed" (virtual clock factor, percent of wall time; 100 by default),
 *   "fifo_bytes" (FIFO capacity), "trigger" (1: the external trigger arrives),
 *   "paced" (1: a full FIFO holds the stream's clock until the host reads,
 *       instead of overflowing; 0 by default),
 *   "hold_row" (the stream's clock holds at this sample row until it is
 *       raised; -1, the default: no hold. A held stream delivers nothing past
 *       the row, so a test releases its hold before it stops the acquisition). */
FRONTPANEL_API int pelmoraSim_Set(const char* serial, const char* name, double value);
/* State of a board: "open", "configured", "streaming", "wire_in:<ep>",
 * "register:<address>:<channel>" (last value written, -1 if none), "stream_rows"
 * (the sample rows the stream's clock has reached: wall time at "speed", less
 * the time that computing the samples ran behind it and the time it was held;
 * 0 while not streaming). -1 when unknown. */
FRONTPANEL_API double pelmoraSim_Get(const char* serial, const char* name);

#ifdef __cplusplus
}
#endif

#endif

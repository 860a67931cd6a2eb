// Tools that acquire on an amplifier name themselves here, so that a start
// or a procedure can be refused while another tool holds the amplifier, with
// a message that says what holds it and how to free it.
//
// Threads: every function on the GUI thread or any other; one lock inside.
#pragma once

#include <QString>

#include <string>

class QThread;

// While thread runs, it holds the amplifier of handle: who names the tool
// ("The Membrane Test"), free says how to end it ("press its Stop button").
// A holder that pauses itself for the automatic procedures does not keep
// them out. A holder registered again replaces its entry.
void add_device_holder(const QThread* thread, int handle, const QString& who, const QString& free,
                       bool pauses_for_procedures = false);
void remove_device_holder(const QThread* thread);

// A registered holder of handle other than asking runs (for a procedure:
// one that does not pause for it).
bool device_held(int handle, const QThread* asking = nullptr, bool for_procedure = false);

// The message for a refusal on handle because the device is busy: the first
// such holder and how to free it, or a general text when none runs.
QString device_busy_text(int handle, const QThread* asking = nullptr, bool for_procedure = false);

// The message for a start or a procedure that the library refused with
// code and its message: device_busy_text when the device was busy, else the
// library's message.
QString refusal_text(int code, const QString& message, int handle, const QThread* asking = nullptr,
                     bool for_procedure = false);

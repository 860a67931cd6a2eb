// One open amplifier handle with copies of its properties, one enable bit
// per channel and the acquisition thread that acquires from it. Built with
// handle -1 it stands for no amplifier (fallback properties, not valid).
#pragma once

#include <QObject>

#include <string>
#include <vector>

#include "acquisition/acquire_thread.h"
#include "pelmora_amp.h"

class ProgramSettings;

// Lets a panel pause a repeating episodic acquisition between two runs.
class AcquisitionInterrupter {
public:
    // True when no acquisition runs or the pause was requested (with wait:
    // taken effect); false for an acquisition that cannot be paused.
    virtual bool interruptAcquisition(bool wait) = 0;
    virtual bool resumeAcquisition(bool wait) = 0;

protected:
    ~AcquisitionInterrupter() = default;
};

class AmpInterface : public QObject, public AcquisitionInterrupter {
    Q_OBJECT
public:
    AmpInterface(int handle, ProgramSettings* settings, bool owns_handle);
    // Closes an owned handle (state file "suspend.info" first). Stops and
    // waits for a running acquisition before the thread goes.
    ~AmpInterface() override;

    // Binds to a handle and reads its properties; an unknown handle (or -1)
    // leaves the interface not valid with handle -1 and the fallback values.
    void setHandle(int handle);
    int getHandle() const { return handle; }
    AcquireThread* getAcquireThread() { return &acquire_thread; }
    // "<device name> (<serial number>)".
    std::string getAmpDescription() const;
    // The unit of the channels' values and of the stimulus, as the
    // amplifier's configuration names them ("A" and "V" where it names none).
    std::string acquisitionUnits() const;
    std::string stimulusUnits() const;

    bool interruptAcquisition(bool wait) override { return acquire_thread.interruptAcquisition(wait); }
    bool resumeAcquisition(bool wait) override { return acquire_thread.resumeAcquisition(wait); }

    // The fallback properties of an interface without an amplifier.
    static void fallbackProperties(pelmora_hw_props& props, pelmora_hw_props_ex_01& props_ex);

signals:
    void ampOrConfigChanged();

public slots:
    // Re-reads the properties (after a configuration change made elsewhere).
    void ampOrConfigChangedOutside();

public:
    ProgramSettings* settings;
    int handle = -1;
    pelmora_hw_props hw_props{};
    pelmora_hw_props_ex_01 hw_props_ex_01{};
    bool owns_handle;
    AcquireThread acquire_thread;
    bool valid = false;
    std::vector<bool> channel_enabled;
};

// Opens the devices of the enumeration rows and pairs them two by two until one
// handle stands for all of them. units lists every handle made, the result
// last. On a failure every handle made is closed again (pairs before their
// halves), units is emptied and the library's code is returned.
int open_amplifier_rows(const std::vector<int>& rows, int& handle, std::vector<int>& units);

// The amplifiers and pairs under a paired handle stay open in the library when
// the interface closes its own handle: closes them, higher pairs first, when
// amp is destroyed. units as open_amplifier_rows lists them, the result last.
void close_units_with(AmpInterface* amp, std::vector<int> units);

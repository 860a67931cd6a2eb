// Binds the protocol editors and the stimulus panel to an AmpInterface: a
// copy of its validity, handle and properties, and its acquisition thread
// behind the panel's acquisition interface.
#pragma once

#include "protocols/amp_properties.h"
#include "protocols/stimulus_library.h"

class AmpInterface;

class AmpBinding : public StimulusAcquisition {
public:
    // amp (not owned) may be null: the fallback properties, no acquisition.
    explicit AmpBinding(AmpInterface* amp);

    // Takes the interface's copies again (after its amplifier or
    // configuration changed).
    void refresh();
    const AmpProperties* properties() const { return &props; }
    AmpInterface* interface() const { return amp; }

    bool interruptAcquisition(bool wait) override;
    bool resumeAcquisition(bool wait) override;
    void setStartStimuli(bool start) override;
    bool isContinuous() const override;

private:
    AmpInterface* amp;
    AmpProperties props;
};

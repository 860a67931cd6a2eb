/*
 * Copies an amplifier interface's validity, handle and property records into props, and passes
 * acquisition requests on to its acquisition thread. The copies change only when refresh() runs,
 * while the forwarding calls ask the interface for its thread each time.
 */
#include "protocols/amp_binding.h"

#include "acquisition/amp_interface.h"

AmpBinding::AmpBinding(AmpInterface* amp_in) : amp(amp_in) { refresh(); }

void AmpBinding::refresh() {
    if (!amp) {
        props = AmpProperties::fallback();
        return;
    }
    props.valid = amp->valid;
    props.handle = amp->getHandle();
    props.props = amp->hw_props;
    props.props_ex = amp->hw_props_ex_01;
}

bool AmpBinding::interruptAcquisition(bool wait) { return amp ? amp->getAcquireThread()->interruptAcquisition(wait) : true; }
bool AmpBinding::resumeAcquisition(bool wait) { return amp ? amp->getAcquireThread()->resumeAcquisition(wait) : true; }
void AmpBinding::setStartStimuli(bool start) {
    if (amp) amp->getAcquireThread()->start_stimuli = start;
}
bool AmpBinding::isContinuous() const { return amp && amp->getAcquireThread()->continuous; }

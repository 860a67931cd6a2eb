// The "Waveform" page of the protocol editor: one embedded stimulus editor
// per protocol stimulus, tabs "Ch 1", "Ch 2", ... in stimulus order.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "protocols/stimulus.h"

struct AmpProperties;
class ProgramSettings;
class StimulusEditor;
namespace Ui {
class ProtocolWaveform;
}

class ProtocolWaveform : public QWidget {
    Q_OBJECT
public:
    ProtocolWaveform(QWidget* parent, ProgramSettings* settings);
    ~ProtocolWaveform() override;

    void setAmp(const AmpProperties* amp);
    // Makes the page show exactly these stimuli.
    void setStimuli(const std::vector<Stimulus>& stimuli);
    // Resizes stimuli to the tab count and fills each from its tab.
    void storeStimuli(std::vector<Stimulus>& stimuli) const;
    // The protocol's sweep (s), which every channel's preview spans while empty.
    void setSweepDuration(double seconds);

    const std::vector<StimulusEditor*>& stimulusEditors() const { return editors; }

private:
    std::unique_ptr<Ui::ProtocolWaveform> ui;
    ProgramSettings* settings;
    const AmpProperties* amp = nullptr;
    std::vector<StimulusEditor*> editors;
    double sweep_duration = 0;
};

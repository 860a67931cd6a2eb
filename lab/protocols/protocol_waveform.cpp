/*
 * Keeps one editor per stimulus, matched by index: setStimuli adjusts the number of tabs before
 * loading, and storeStimuli reads the editors back in the same order. The amplifier and sweep
 * length are remembered, so editors made later start with them too.
 */
#include "protocols/protocol_waveform.h"

#include "protocols/stimulus_editor.h"
#include "ui_protocol_waveform.h"

ProtocolWaveform::ProtocolWaveform(QWidget* parent, ProgramSettings* settings_in)
    : QWidget(parent), ui(new Ui::ProtocolWaveform), settings(settings_in) {
    ui->setupUi(this);
}

ProtocolWaveform::~ProtocolWaveform() = default;

void ProtocolWaveform::setAmp(const AmpProperties* amp_new) {
    amp = amp_new;
    for (StimulusEditor* e : editors) e->setAmp(amp);
}

void ProtocolWaveform::setStimuli(const std::vector<Stimulus>& stimuli) {
    const std::size_t n = stimuli.size();
    while (editors.size() < n) {
        auto* e = new StimulusEditor(this, settings);
        e->setAmp(amp);
        e->setV2(true);
        e->setSweepDuration(sweep_duration);
        editors.push_back(e);
        ui->tabWidget->addTab(e, QString("Ch %1").arg(editors.size()));
    }
    while (editors.size() > n) {
        // removeTab only takes the page out of the tab widget, so the editor is deleted
        // separately.
        ui->tabWidget->removeTab(static_cast<int>(editors.size()) - 1);
        delete editors.back();
        editors.pop_back();
    }
    for (std::size_t i = 0; i < n; ++i) {
        editors[i]->setStimulus(stimuli[i]);
        // Repeated after loading, because the editor's setAmp converts the rows it holds, and at
        // creation it had none.
        editors[i]->setAmp(amp);
    }
}

void ProtocolWaveform::storeStimuli(std::vector<Stimulus>& stimuli) const {
    stimuli.resize(editors.size());
    for (std::size_t i = 0; i < editors.size(); ++i) editors[i]->storeStimulus(stimuli[i]);
}

void ProtocolWaveform::setSweepDuration(double seconds) {
    sweep_duration = seconds;
    for (StimulusEditor* e : editors) e->setSweepDuration(seconds);
}

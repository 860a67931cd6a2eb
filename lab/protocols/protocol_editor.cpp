/*
 * Spreads one protocol over several pages and collects it again. The amplifier, loading and
 * storing calls fan out to the same pages, with the waveform page handling the stimuli. The
 * buttons just record the outcome and emit signals; storing the values is left to whoever receives
 * them.
 */
#include "protocols/protocol_editor.h"

#include <QDoubleSpinBox>

#include "protocols/protocol.h"
#include "protocols/protocol_waveform.h"
#include "ui_protocol_editor.h"

ProtocolEditor::ProtocolEditor(QWidget* parent, ProgramSettings* settings_in)
    : QWidget(parent), ui(new Ui::ProtocolEditor), settings(settings_in) {
    ui->setupUi(this);
    // Created after setupUi, which builds the tab widget it is added to; Qt parentage owns it.
    waveform = new ProtocolWaveform(this, settings);
    ui->tabWidget->addTab(waveform, "Waveform");
    ui->tabWidget->setCurrentIndex(0);
    // The previews span the sweep being edited while they have no points.
    if (auto* sweep = ui->mode_rate->findChild<QDoubleSpinBox*>("doubleSpinBox_SweepDuration"))
        connect(sweep, &QDoubleSpinBox::valueChanged, waveform, &ProtocolWaveform::setSweepDuration);
}

ProtocolEditor::~ProtocolEditor() = default;

void ProtocolEditor::setAmp(const AmpProperties* amp_new) {
    amp = amp_new;
    ui->mode_rate->setAmp(amp);
    ui->inputs->setAmp(amp);
    ui->outputs->setAmp(amp);
    ui->trigger->setAmp(amp);
    waveform->setAmp(amp);
}

void ProtocolEditor::loadProtocol(const Protocol* p) {
    if (!p) return;
    ui->mode_rate->loadProtocol(p);
    ui->inputs->loadProtocol(p);
    ui->outputs->loadProtocol(p);
    ui->trigger->loadProtocol(p);
    // Set explicitly because the spin box emits no valueChanged when the loaded value equals the
    // one it shows.
    waveform->setSweepDuration(p->sweep_duration);
    waveform->setStimuli(p->stimuli);
}

void ProtocolEditor::storeProtocol(Protocol* p) const {
    if (!p) return;
    ui->mode_rate->storeProtocol(p);
    ui->inputs->storeProtocol(p);
    ui->outputs->storeProtocol(p);
    ui->trigger->storeProtocol(p);
    waveform->storeStimuli(p->stimuli);
}

void ProtocolEditor::on_pushButton_SaveAndExit_clicked() {
    // Set before the signals, so directly connected slots already see the new wasSaved() result.
    saved = true;
    emit saveProtocol();
    emit close_me();
}

void ProtocolEditor::on_pushButton_Cancel_clicked() {
    saved = false;
    emit close_me();
}

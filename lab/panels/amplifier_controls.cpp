/*
 * Builds a tabbed window around one amplifier and passes each newly bound amplifier on to its
 * tabs. setAmp gives the handle or the interface to the child panels, links the acquisition
 * thread's signal to the channel panel and then emits ampHandle. The debug tab keeps its own
 * channel selection, which its I2C and HW buttons loop over when they write the hex values typed
 * in the form.
 */
#include "panels/amplifier_controls.h"

#include <QCloseEvent>
#include <QFileInfo>

#include "acquisition/amp_interface.h"
#include "panels/channel_settings.h"
#include "panels/post_processing.h"
#include "pelmora_amp.h"
#include "ui_amplifier_controls.h"
#include "ui_channel_settings_debug.h"

bool debug_lab_marker_present() { return QFileInfo::exists(QStringLiteral("debugPelmoraLab")); }

AmplifierControls::AmplifierControls(QWidget* parent, ProgramSettings* settings)
    : QWidget(parent), ui(new Ui::AmplifierControls), settings(settings) {
    ui->setupUi(this);
    channel_settings = new ChannelSettings(this);
    post_processing = new PostProcessing(this);
    channel_settings_debug = new ChannelSettingsDebug(this);
    ui->tabWidget->addTab(channel_settings, QStringLiteral("Chans"));
    ui->tabWidget->addTab(post_processing, QStringLiteral("DSP"));
    // The debug panel is created either way, so setAmp can use its pointer without a check. Left
    // out of the tabs it is still a child of this window and would be drawn on it, hence the hide.
    if (debug_lab_marker_present())
        ui->tabWidget->addTab(channel_settings_debug, QStringLiteral("Debug"));
    else
        channel_settings_debug->hide();
}

AmplifierControls::~AmplifierControls() { delete ui; }

void AmplifierControls::setAmp(AmpInterface* amp) {
    if (!amp) return;
    channel_settings->setAmp(amp->getHandle());
    channel_settings->setInterrupter(amp);
    post_processing->setAmp(amp);
    channel_settings_debug->setAmp(amp);
    // setAmp may run again with the same amplifier; the unique connection refuses a second
    // identical link, so one signal still gives one acquisitionHint call.
    connect(amp->getAcquireThread(), &AcquireThread::acquiringSignal, channel_settings,
            &ChannelSettings::acquisitionHint, Qt::UniqueConnection);
    // Emitted last, so that receivers find the panels already bound to this amplifier.
    emit ampHandle(amp);
}

// An ignored close event makes Qt keep the window open.
void AmplifierControls::closeEvent(QCloseEvent* event) { event->ignore(); }

ChannelSettingsDebug::ChannelSettingsDebug(QWidget* parent) : QWidget(parent), ui(new Ui::ChannelSettingsDebug) {
    ui->setupUi(this);
    ui->groupBox_Debug->setVisible(debug_lab_marker_present());
    connect(ui->widget_ChannelSelector, &PanelChannelSelector::selectedChannelsChanged, this,
            &ChannelSettingsDebug::selectedChannelsChanged);
}

ChannelSettingsDebug::~ChannelSettingsDebug() { delete ui; }

void ChannelSettingsDebug::setAmp(AmpInterface* new_amp) {
    amp = new_amp;
    // The tab's own list offers the bound amplifier's channels.
    const int channels = amp && amp->valid ? amp->hw_props.nchans : 0;
    // Left alone when the count is unchanged, so binding another amplifier of equal size does not
    // disturb the selector.
    if (ui->widget_ChannelSelector->channelCount() != channels) ui->widget_ChannelSelector->setChannelCount(channels);
}

int ChannelSettingsDebug::handle() const { return amp ? amp->getHandle() : -1; }

void ChannelSettingsDebug::selectedChannelsChanged(std::vector<int>& selected_channels_new) {
    selected_channels = selected_channels_new;
}

namespace {
// Reads base 16, so "1F" gives 31. Empty or unreadable text gives 0, the same as a typed 0.
int hex_of(const QLineEdit* edit) {
    bool ok = false;
    const int value = edit->text().toInt(&ok, 16);
    return ok ? value : 0;
}
}  // namespace

void ChannelSettingsDebug::on_pushButton_I2C_Write_clicked() {
    const int address = hex_of(ui->lineEdit_I2C_Addr);
    const int data = hex_of(ui->lineEdit_I2C_Data);
    for (int ch : selected_channels) pelmora_debug_write_i2c(handle(), ch, address, data);
}

void ChannelSettingsDebug::on_pushButton_HW_Write_clicked() {
    const int address = hex_of(ui->lineEdit_HW_Addr);
    const int data = hex_of(ui->lineEdit_HW_Data);
    for (int ch : selected_channels) pelmora_debug_write_hw(handle(), ch, address, data);
    pelmora_debug_write_hw(handle(), 0, address, data);
}

void ChannelSettingsDebug::on_pushButton_Amp_Write_clicked() {
    pelmora_debug_write_amp(handle(), hex_of(ui->lineEdit_Amp_Addr), hex_of(ui->lineEdit_Amp_Data));
}

// This button and the next write 0 and 1 to amplifier register 11, whatever the address and data
// fields hold.
void ChannelSettingsDebug::on_pushButton_Nixo_AD_ADDR_0_clicked() { pelmora_debug_write_amp(handle(), 11, 0); }

void ChannelSettingsDebug::on_pushButton_Nixo_AD_ADDR_1_clicked() { pelmora_debug_write_amp(handle(), 11, 1); }

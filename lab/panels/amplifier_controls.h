// The "Amplifier Controls" window: the channel settings ("Chans"), the
// software signal processing ("DSP") and, when the marker file
// "debugPelmoraLab" exists, raw register writes ("Debug"), bound together to
// the current amplifier.
#pragma once

#include <QWidget>
#include <vector>

class AmpInterface;
class ChannelSettings;
class ChannelSettingsDebug;
class PostProcessing;
class ProgramSettings;

namespace Ui {
class AmplifierControls;
class ChannelSettingsDebug;
}

class AmplifierControls : public QWidget {
    Q_OBJECT
public:
    AmplifierControls(QWidget* parent, ProgramSettings* settings);
    ~AmplifierControls() override;

    // amp may be the stand-by interface (handle -1); null is ignored.
    void setAmp(AmpInterface* amp);

    Ui::AmplifierControls* form() const { return ui; }

    ChannelSettings* channel_settings;
    PostProcessing* post_processing;
    ChannelSettingsDebug* channel_settings_debug;

signals:
    void ampHandle(AmpInterface* the_amp_interface);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Ui::AmplifierControls* ui;
    ProgramSettings* settings;
};

class ChannelSettingsDebug : public QWidget {
    Q_OBJECT
public:
    explicit ChannelSettingsDebug(QWidget* parent);
    ~ChannelSettingsDebug() override;

    void setAmp(AmpInterface* amp);
    const std::vector<int>& selectedChannels() const { return selected_channels; }
    Ui::ChannelSettingsDebug* form() const { return ui; }

private slots:
    void selectedChannelsChanged(std::vector<int>& selected_channels_new);
    void on_pushButton_I2C_Write_clicked();
    void on_pushButton_HW_Write_clicked();
    void on_pushButton_Amp_Write_clicked();
    void on_pushButton_Nixo_AD_ADDR_0_clicked();
    void on_pushButton_Nixo_AD_ADDR_1_clicked();

private:
    int handle() const;

    Ui::ChannelSettingsDebug* ui;
    AmpInterface* amp = nullptr;
    std::vector<int> selected_channels;
};

// Whether the marker file "debugPelmoraLab" is in the working directory.
bool debug_lab_marker_present();

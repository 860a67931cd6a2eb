// The free-run acquisition strips: Acquisition (horizontal, with trigger
// choice, options locked while acquiring) and AcquisitionV (upright, options
// left usable, capture name chosen by the user). Both drive the AcquireThread
// of their AmpInterface directly: they write its options and the
// interface's channel bits, start it, and stop it with setStop and wait.
#pragma once

#include <QWidget>

#include <vector>

#include "pelmora_amp.h"

class AmpInterface;
class ProgramSettings;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
namespace Ui {
class Acquisition;
class AcquisitionV;
}  // namespace Ui

// What both strips share; the forms differ.
class AcquisitionPanel : public QWidget {
    Q_OBJECT
public:
    ~AcquisitionPanel() override;

    void setAmp(AmpInterface* amp);

    // The widgets both forms have, for the panels and their owners.
    QPushButton* acquireButton() const { return button; }
    QComboBox* captureModeBox() const { return capture_mode; }
    QSpinBox* samplePeriodBox() const { return sample_period; }
    QLabel* samplePeriodBaseLabel() const { return sample_period_base; }
    QSpinBox* repeatDelayBox() const { return repeat_delay; }
    QSpinBox* windowBox() const { return window; }
    QCheckBox* captureBox() const { return capture; }
    QLineEdit* captureNameEdit() const { return capture_name; }
    QComboBox* channelsToSaveBox() const { return channels_box; }
    QLineEdit* channelListEdit() const { return channel_list; }

signals:
    void acquisitionModeChanged(int index);
    void windowSizeChanged(int seconds);

public slots:
    void openCaptureFileSelector();
    void selectAcqMode(int index);
    void repeatDelayChanged(int ms);
    void toggleAcquire(bool toggled);
    void acquireComplete();
    virtual void changeWindowSize(int seconds);
    void settingsSelectedChannelsChanged(std::vector<int>& channels);
    void viewSelectedChannelsChanged(std::vector<int>& channels);

protected:
    AcquisitionPanel(QWidget* parent, ProgramSettings* settings);
    // Connections and defaults once the form is set up.
    void finishConstruction();
    // Takes the shared widgets from a set-up form, then finishes construction.
    template <class Form>
    void adoptForm(Form* form);
    virtual QString proposedCaptureDirectory() const;
    // Trigger step of a start; the upright strip has none.
    virtual void applyTrigger() {}
    // Locks or unlocks the options around an acquisition.
    virtual void setOptionsLocked(bool) {}
    // The channels chosen to save, or false after a warning.
    bool channelsToSave(std::vector<int>& channels);
    void stopSequence();

    AmpInterface* amp = nullptr;
    pelmora_hw_props props{};
    ProgramSettings* settings;
    std::vector<int> settings_selected;
    std::vector<int> view_selected;

    QPushButton* button = nullptr;
    QComboBox* capture_mode = nullptr;
    QSpinBox* sample_period = nullptr;
    QLabel* sample_period_base = nullptr;
    QSpinBox* repeat_delay = nullptr;
    QSpinBox* window = nullptr;
    QCheckBox* capture = nullptr;
    QLineEdit* capture_name = nullptr;
    QComboBox* channels_box = nullptr;
    QLineEdit* channel_list = nullptr;
    QLabel* channels_label = nullptr;
    QFrame* channels_frame = nullptr;
    QFrame* filename_frame = nullptr;

private slots:
    void on_lineEdit_ChannelList_editingFinished() {}
    void on_comboBox_currentIndexChanged(int index);
};

class Acquisition : public AcquisitionPanel {
    Q_OBJECT
public:
    Acquisition(QWidget* parent, ProgramSettings* settings);
    ~Acquisition() override;
    Ui::Acquisition* form() const { return ui; }

public slots:
    void changeWindowSize(int seconds) override;

protected:
    void changeEvent(QEvent* event) override;
    void applyTrigger() override;
    void setOptionsLocked(bool locked) override;

private slots:
    void on_CheckBox_Capture_toggled(bool checked);

private:
    Ui::Acquisition* ui;
};

class AcquisitionV : public AcquisitionPanel {
    Q_OBJECT
public:
    AcquisitionV(QWidget* parent, ProgramSettings* settings);
    ~AcquisitionV() override;
    Ui::AcquisitionV* form() const { return ui; }

public slots:
    void changeWindowSize(int seconds) override;

protected:
    void changeEvent(QEvent* event) override;
    QString proposedCaptureDirectory() const override;

private slots:
    void on_CheckBox_Capture_toggled(bool checked);

private:
    Ui::AcquisitionV* ui;
};

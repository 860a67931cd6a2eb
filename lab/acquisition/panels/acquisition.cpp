/*
 * Turns the controls of two acquisition forms into settings of the amplifier's acquire thread, and
 * starts and stops that thread. Each concrete panel builds its form, hands the widgets to the
 * shared base through adoptForm, and adds its own handling of capture options. The checkable
 * Acquire button carries the run state: checking it validates the input, fills the thread's fields
 * and starts it, while unchecking it, by the user or by code, goes through stopSequence. Without
 * an amplifier the controls still work, but nothing reaches a thread.
 */
#include "acquisition/panels/acquisition.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>

#include "acquisition/amp_interface.h"
#include "shell/helpers.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "ui_acquisition.h"
#include "ui_acquisition_v.h"

AcquisitionPanel::AcquisitionPanel(QWidget* parent, ProgramSettings* s) : QWidget(parent), settings(s) {}

AcquisitionPanel::~AcquisitionPanel() = default;

// Needs the widget pointers, so it runs from adoptForm and not from the base constructor. The mode
// signal is connected before the items are added, so selectAcqMode already runs while the list
// fills.
void AcquisitionPanel::finishConstruction() {
    connect(filename_frame->findChild<QToolButton*>("ToolButton_Capture"), &QToolButton::clicked, this,
            &AcquisitionPanel::openCaptureFileSelector);
    connect(capture_mode, &QComboBox::currentIndexChanged, this, &AcquisitionPanel::selectAcqMode);
    capture_mode->addItem("Single");
    capture_mode->addItem("Repeat");
    capture_mode->addItem("Continuous");
    connect(repeat_delay, &QSpinBox::valueChanged, this, &AcquisitionPanel::repeatDelayChanged);
    connect(button, &QPushButton::toggled, this, &AcquisitionPanel::toggleAcquire);
    connect(window, &QSpinBox::valueChanged, this, &AcquisitionPanel::changeWindowSize);
    capture_mode->setCurrentIndex(1);
    window->setEnabled(true);
    window->setValue(2);
    // setValue emits nothing when the form already starts at 2, so this call makes sure the window
    // size is announced.
    changeWindowSize(2);
}

// Null detaches the panel and leaves props as they were. The mode is applied again at the end
// because a choice made without an amplifier reached no thread.
void AcquisitionPanel::setAmp(AmpInterface* a) {
    amp = a;
    if (!amp) return;
    pelmora_get_hw_props(amp->getHandle(), &props);
    // The factor turns seconds into microseconds: a minimum period of 0.00001 shows as 10.
    sample_period_base->setText("(" + QString::number(props.sample_period_min * 1000000, 'g', 6) + " \u00b5s x");
    selectAcqMode(capture_mode->currentIndex());
}

// Index 0 clears both flags, which makes a single run; 1 sets only run_forever and 2 only
// continuous. The order must match the items added in finishConstruction.
void AcquisitionPanel::selectAcqMode(int index) {
    if (amp) {
        AcquireThread* t = amp->getAcquireThread();
        t->run_forever = index == 1;
        t->continuous = index == 2;
    }
    window->setEnabled(true);
    emit acquisitionModeChanged(index);
}

// Snaps the delay to steps of 10, 100 or 1000 by size. Each pass starts from v, so the finest step
// that is off wins, and setValue re-enters here for the next coarser one: 1001 goes to 1010, 1100,
// then 2000, and 1999 to 1990, 1900, then 1000. A small remainder goes up and a large one down, so
// one step of the arrows moves a whole unit.
void AcquisitionPanel::repeatDelayChanged(int v) {
    if (v > 10) {
        int c = v;
        if (v > 1000) {
            const int r = v % 1000;
            if (r > 500) c = v - r;
            else if (r > 0) c = v - r + 1000;
        }
        if (v > 100) {
            const int r = v % 100;
            if (r > 50) c = v - r;
            else if (r > 0) c = v - r + 100;
        }
        const int r = v % 10;
        if (r > 5) c = v - r;
        else if (r > 0) c = v - r + 10;
        if (c != v) {
            repeat_delay->setValue(c);
            // The nested call has already passed the snapped value to the thread.
            return;
        }
    }
    if (!amp) return;
    amp->getAcquireThread()->run_interval_ms = v;
    amp->getAcquireThread()->wakeUp();
}

QString AcquisitionPanel::proposedCaptureDirectory() const {
    return QString::fromStdString(settings->getRecordDirectory());
}

void AcquisitionPanel::openCaptureFileSelector() {
    const QString proposal = proposedCaptureDirectory() + "/" + QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss");
    QString name = prompts().saveFileName(this, "Capture To File", proposal, "Pelmora Lossless Capture (*.qrf)");
    if (name.isEmpty()) return;
    // The suffix is added after the dialog closes, so "run7" becomes "run7.qrf", a name the dialog
    // has not seen; toggleAcquire checks the final name for an existing file.
    if (!name.endsWith(".qrf", Qt::CaseInsensitive)) name += ".qrf";
    capture_name->setText(name);
}

// Fills channels with indexes counted from 0. On false the user has been told and the list may be
// partly filled, so the caller must drop it. An empty selection from either selector is accepted.
bool AcquisitionPanel::channelsToSave(std::vector<int>& channels) {
    const int n = std::clamp(props.nchans, 0, capture_max_channels);
    channels.clear();
    switch (channels_box->currentIndex()) {
    case 0:
        for (int c = 0; c < n; ++c) channels.push_back(c);
        break;
    case 1: {
        const std::vector<int> typed = parse_channel_list(channel_list->text(), 0);
        if (typed.empty()) {
            prompts().message(this, Prompts::Icon::Warning, "Error",
                              "The channel list is empty or poorly formatted.\nPlease use the format \"1-3,5,7-9,etc...\"",
                              {"Ok"}, 0, 0);
            return false;
        }
        for (int c : typed) {
            // Typed numbers count from 1: with n = 64, 64 becomes index 63 and 65 is refused.
            if (c - 1 < 0 || c - 1 >= n) {
                prompts().message(this, Prompts::Icon::Warning, "Error",
                                  "The channels listed for acquire are out of range.", {"Ok"}, 0, 0);
                return false;
            }
            channels.push_back(c - 1);
        }
        break;
    }
    case 2:
        channels = settings_selected;
        break;
    case 3:
        channels = view_selected;
        break;
    default:
        break;
    }
    return true;
}

// Every refusal unchecks the button, which re-enters here with false and runs stopSequence, so the
// button's state and text stay in step. All checks come before the amplifier's channel flags are
// changed.
void AcquisitionPanel::toggleAcquire(bool toggled) {
    if (!toggled) {
        stopSequence();
        return;
    }
    if (!amp) {
        button->setChecked(false);
        return;
    }
    const bool record = capture->isChecked();
    const QString name = capture_name->text();
    if (record) {
        if (!name.isEmpty() && QFileInfo::exists(name)) {
            const int answer = prompts().message(
                nullptr, Prompts::Icon::Question, "Overwrite?",
                "The file \"" + name + "\" already exists.  Do you wish to overwrite it?", {"Overwrite", "Cancel"}, 1, 1);
            if (answer != 0) {
                button->setChecked(false);
                return;
            }
        }
        if (name.isEmpty()) {
            prompts().message(this, Prompts::Icon::Information, "Error", "You must specify a filename to save to.",
                              {"Ok"}, 0, 0);
            button->setChecked(false);
            return;
        }
    }
    std::vector<int> channels;
    if (!channelsToSave(channels)) {
        button->setChecked(false);
        return;
    }
    // Entries beyond the amplifier's channels (from a selector) are skipped.
    std::fill(amp->channel_enabled.begin(), amp->channel_enabled.end(), false);
    for (int c : channels)
        if (c >= 0 && c < static_cast<int>(amp->channel_enabled.size())) amp->channel_enabled[c] = true;

    // The trigger and the thread's fields are set before start, so the run begins with a complete
    // set.
    AcquireThread* t = amp->getAcquireThread();
    applyTrigger();
    button->setText("Stop");
    setOptionsLocked(true);
    button->repaint();
    t->record = record;
    t->capture_filename = name.toLocal8Bit().toStdString();
    t->run_interval_ms = repeat_delay->value();
    t->wakeUp();
    t->sample_period_multiplier = sample_period->value();
    t->start(QThread::InheritPriority);
}

// Also runs after a refused start; wait returns at once for a thread that is not running.
// Otherwise it blocks the caller until the run has ended, so the options unlock only then, and the
// thread must not wait for the GUI thread while it stops.
void AcquisitionPanel::stopSequence() {
    if (amp) {
        AcquireThread* t = amp->getAcquireThread();
        t->setStop(true);
        t->wait();
    }
    button->setText("Acquire");
    setOptionsLocked(false);
    button->repaint();
}

// Unchecking leads to stopSequence through the toggled signal; if the button is already unchecked,
// nothing happens.
void AcquisitionPanel::acquireComplete() { button->setChecked(false); }

// Serves the spin box and outside callers. For the latter, setValue comes back here with the new
// value, and the comparison ends the recursion.
void AcquisitionPanel::changeWindowSize(int seconds) {
    if (window->value() != seconds) window->setValue(seconds);
    emit windowSizeChanged(seconds);
}

void AcquisitionPanel::settingsSelectedChannelsChanged(std::vector<int>& channels) { settings_selected = channels; }

void AcquisitionPanel::viewSelectedChannelsChanged(std::vector<int>& channels) { view_selected = channels; }

void AcquisitionPanel::on_comboBox_currentIndexChanged(int index) { channel_list->setEnabled(index == 1); }

// A template because the two generated form classes share only their member names; a form lacking
// one of these widgets does not compile. finishConstruction comes last since it uses the pointers.
template <class Form>
void AcquisitionPanel::adoptForm(Form* form) {
    button = form->Button_Acquire;
    capture_mode = form->comboBox_CaptureMode;
    sample_period = form->SpinBox_SamplePeriod;
    sample_period_base = form->label_SamplePeriodBase;
    repeat_delay = form->spinBox_RepeatDelay;
    window = form->spinBox_Window;
    capture = form->CheckBox_Capture;
    capture_name = form->LineEdit_Capture;
    channels_box = form->comboBox;
    channel_list = form->lineEdit_ChannelList;
    channels_label = form->label_ChannelsToSave;
    channels_frame = form->frame_ChannelsToSave;
    filename_frame = form->frame_Filename;
    finishConstruction();
}

Acquisition::Acquisition(QWidget* parent, ProgramSettings* s) : AcquisitionPanel(parent, s), ui(new Ui::Acquisition) {
    ui->setupUi(this);
    adoptForm(ui);
}

// Frees only the struct of pointers; the widgets are children of the panel and go with it.
Acquisition::~Acquisition() { delete ui; }

void Acquisition::changeWindowSize(int seconds) {
    if (window->value() != seconds) window->setValue(seconds);
    settings->setDisplayWindow(seconds);
    emit windowSizeChanged(seconds);
}

void Acquisition::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

// Needs an amplifier, which toggleAcquire has checked. Index 0 starts without a trigger, 1 waits
// for an active-high one, and any other index waits with trigger_active_high false.
void Acquisition::applyTrigger() {
    const int t = ui->comboBox_Trigger->currentIndex();
    pelmora_acquire_set_trigger_in_mode(amp->getHandle(), t == 1, 0.0);
    amp->getAcquireThread()->trigger_active_high = t == 1;
    amp->getAcquireThread()->start_on_trigger = t != 0;
}

void Acquisition::setOptionsLocked(bool locked) { ui->frame_Options->setEnabled(!locked); }

void Acquisition::on_CheckBox_Capture_toggled(bool checked) {
    const QString directory = QString::fromStdString(settings->getRecordDirectory());
    capture_name->setText(directory + "/yyyyMMdd_hhmmss_zz");
    channels_label->setEnabled(checked);
    channels_frame->setEnabled(checked);
    // Captures land in the record directory itself: make sure it exists.
    try {
        // Both filesystem calls can throw, and an exception must not leave a slot into Qt's event
        // loop, so a failure ends in a message.
        const std::filesystem::path folder(directory.toLocal8Bit().toStdString());
        if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);
    } catch (const std::exception& e) {
        prompts().message(nullptr, Prompts::Icon::Information, "Error",
                          "\nThe capture directory doesn't exist and could not be created.\nPlease check the user "
                          "permissions.\n" + QString::fromLocal8Bit(e.what()),
                          {"Ok"}, 0, 0);
    }
}

AcquisitionV::AcquisitionV(QWidget* parent, ProgramSettings* s)
    : AcquisitionPanel(parent, s), ui(new Ui::AcquisitionV) {
    ui->setupUi(this);
    adoptForm(ui);
}

AcquisitionV::~AcquisitionV() { delete ui; }

void AcquisitionV::changeWindowSize(int seconds) {
    if (window->value() != seconds) window->setValue(seconds);
    emit windowSizeChanged(seconds);
}

void AcquisitionV::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

QString AcquisitionV::proposedCaptureDirectory() const { return QString::fromStdString(settings->getUserDirectory()); }

// Only enables the controls; the file name stays as it was.
void AcquisitionV::on_CheckBox_Capture_toggled(bool checked) {
    filename_frame->setEnabled(checked);
    channels_label->setEnabled(checked);
    channels_frame->setEnabled(checked);
}

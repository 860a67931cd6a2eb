// The step-scan wizard on the simulated amplifier for one test: an isolated
// home with a step stimulus in the stimuli folder, recorded prompts, and the
// stimulus editor replaced so that no modal loop runs.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>

#include <algorithm>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "acq_test_support.h"
#include "acquisition/amp_interface.h"
#include "capture_files.h"
#include "lab_test_support.h"
#include "protocols/multi_stimulus.h"
#include "protocols/stimulus_editor.h"
#include "shell/program_settings.h"
#include "tools/forms/flow_step_scan_iv.h"
#include "tools/forms/step_scan_left.h"
#include "tools/forms/step_scan_right.h"

// Holding 20 ms, a delta segment from -80 mV by +10 mV per sweep for 20 ms,
// holding 20 ms; sweeps sweeps, markers at 25 and 35 ms.
inline std::string step_stimulus(int sweeps, bool with_delta = true)
{
    std::string text = "PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count " +
                       std::to_string(sweeps) +
                       "\nrepeat_count 1\ndelta_delay_state 0\ndelta_delay_value 0\nmarker 0.035\nmarker 0.025\n"
                       "flat 0 20 0 0\n";
    text += with_delta ? "delta_y -80 10 20 0 0\n" : "flat -80 20 0 0\n";
    return text + "flat 0 20 0 0\n";
}

// Processes events until pred holds or the limit passes: counted from the
// start, or with progress given (what the awaited run has done so far) from
// its last change, so that a slow run waits as long as it moves.
inline bool pump_until(const std::function<bool()>& pred, int limit_ms = 60000, std::function<long long()> progress = {})
{
    StillTime still(std::move(progress));
    while (!pred()) {
        if (still.elapsed() > limit_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// What a step scan has taken so far: the samples of its planned sweeps the
// store holds and the sweeps the wizard has processed. A run that streams on
// past its sweeps (one that never ends) makes no more progress.
inline long long scan_progress(const StepScanLeft* left)
{
    const std::uint64_t planned = static_cast<std::uint64_t>(std::max(left->sweeps_played, 0)) *
                                  static_cast<std::uint64_t>(std::max(left->sweep_samples, 0LL));
    return run_progress(left->amp->getAcquireThread(), 0, planned) + left->sweeps_acquired;
}

// The labels of the progress dialogs shown now.
inline QStringList shown_progress_labels()
{
    QStringList out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* progress = qobject_cast<QProgressDialog*>(w); progress && progress->isVisible())
            out << progress->labelText();
    return out;
}

struct WizardFixture : ::testing::Test {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<ProgramSettings> settings;
    AmpInterface* amp = nullptr;
    std::unique_ptr<AmpInterface> amp_owner;
    int handle = -1;

    // Writes the stimulus file (first in the folder) before the panes bind.
    void writeStimulus(const std::string& text)
    {
        const auto folder = std::filesystem::path(settings->getUserDirectory()) / "stimuli";
        std::filesystem::create_directories(folder);
        write_text(folder / "a_step.vcmd", text);
    }

    void SetUp() override
    {
        settings = std::make_unique<ProgramSettings>();
        writeStimulus(step_stimulus(4));
        handle = open_first_amplifier();
        amp_owner = std::make_unique<AmpInterface>(handle, settings.get(), true);
        amp = amp_owner.get();
    }

    void TearDown() override
    {
        // The wizard frame closes the handle; the interface must not close it again.
        amp_owner.reset();
    }

    // Waits (processing events) until pred holds while the scan of `left`
    // goes on: the limit counts only while it makes no progress.
    static bool pumpWhileScanning(const StepScanLeft* left, const std::function<bool()>& pred)
    {
        return pump_until(pred, 120000, [left] { return scan_progress(left); });
    }

    // The editor closes at once with the step stimulus chosen, as a user would.
    static void quietEditor(StepScanRight* right)
    {
        if (!right || !right->multi_stimulus)
            return;
        right->multi_stimulus->run_editor = [](StimulusEditor& editor) {
            auto* list = editor.findChild<QListWidget*>("listWidget_Stimuli");
            editor.show();
            const QSignalBlocker block(list);
            const auto found = list->findItems("a_step.vcmd", Qt::MatchExactly);
            list->setCurrentRow(found.isEmpty() ? -1 : list->row(found.front()));
            editor.findChild<QPushButton*>("pushButton_Done")->click();
        };
    }
};

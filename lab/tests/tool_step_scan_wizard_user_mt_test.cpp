// The step-scan wizard as a newcomer drives it: Continue twice, a stimulus
// from the editor, Run; the IV curve is the simulated cell's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "model_cell.h"
#include "step_scan_wizard_support.h"
#include "ui_flow_step_scan_iv.h"
#include "ui_step_scan_left.h"

namespace {

// What the editor leaves after a delta element was added: no markers.
std::string stimulus_without_markers(int sweeps, int first_mv = -80)
{
    return "PelmoraLabStimulus\nVersion 4\nvalue_scale 0.001\ntime_scale 0.001\ndelta_count " +
           std::to_string(sweeps) +
           "\nrepeat_count 1\ndelta_delay_state 0\ndelta_delay_value 0\n"
           "flat 0 20 0 0\ndelta_y " + std::to_string(first_mv) + " 10 20 0 0\nflat 0 20 0 0\n";
}

std::vector<float> channel(CaptureData& store, int c)
{
    QMutexLocker lock(&store.channel_mutex[c]);
    return {store.samples[c].begin(), store.samples[c].end()};
}

// The texts of the progress dialogs shown while it lives, in order. Each text
// is taken as its dialog shows (the Show event is sent at once) and as it is
// relabelled while shown (the new label posts a layout request to the dialog),
// so that a dialog shown and hidden again inside one call counts too.
class ProgressTextLog : public QObject {
public:
    ProgressTextLog() { qApp->installEventFilter(this); }
    ~ProgressTextLog() override { qApp->removeEventFilter(this); }
    ProgressTextLog(const ProgressTextLog&) = delete;
    ProgressTextLog& operator=(const ProgressTextLog&) = delete;
    QStringList texts;

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::Show && event->type() != QEvent::LayoutRequest)
            return false;
        if (auto* d = qobject_cast<QProgressDialog*>(object); d && d->isVisible())
            if (texts.isEmpty() || texts.back() != d->labelText())
                texts << d->labelText();
        return false;
    }
};

struct UserFixture : WizardFixture {
    std::unique_ptr<FlowStepScanIV> frame;

    // The wizard on "Step 3: Protocol Setup", reached with Continue, with
    // no compensation: the curve is the cell's own.
    StepScanLeft* openAndContinueTwice()
    {
        frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
        quietEditor(frame->rightPane());
        auto* ui = frame->leftPane()->form();
        // A gain that resolves the cell's currents finely.
        ui->comboBox_Gain->setCurrentIndex(ui->comboBox_Gain->count() - 2);
        for (QCheckBox* box : {ui->checkBox_LeakComp, ui->checkBox_CapComp, ui->checkBox_Artifact})
            box->setChecked(false);
        frame->form()->pushButton_Continue->click();
        frame->form()->pushButton_Continue->click();
        return frame->leftPane();
    }

    // The wizard on "Step 1", its stimulus editor closed with Done and no
    // stimulus chosen.
    StepScanRight* openWithAnEditorThatChoosesNothing()
    {
        frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
        StepScanRight* right = frame->rightPane();
        right->multi_stimulus->run_editor = [](StimulusEditor& editor) {
            auto* list = editor.findChild<QListWidget*>("listWidget_Stimuli");
            const QSignalBlocker block(list);
            list->setCurrentRow(-1);
            editor.findChild<QPushButton*>("pushButton_Done")->click();
        };
        return right;
    }

    void TearDown() override
    {
        frame.reset();
        WizardFixture::TearDown();
    }
};

}  // namespace

TEST_F(UserFixture, StimulusWithoutMarkersGivesTheCellsIVCurve)
{
    writeStimulus(stimulus_without_markers(5));
    StepScanLeft* left = openAndContinueTwice();
    auto* ui = left->form();
    ASSERT_TRUE(ui->pushButton_StepScan->isEnabled());
    ui->pushButton_StepScan->click();
    ASSERT_TRUE(pumpWhileScanning(left, [&] { return left->sweeps_acquired == 5 && left->sweep_index == 0; }));

    // The window sits at 70-95 % of the delta segment (20-40 ms).
    EXPECT_NEAR(left->marker_start, 0.034, 1e-9);
    EXPECT_NEAR(left->marker_end, 0.039, 1e-9);

    // Each point is the cell's current at its step, v / (rs + rm) + v / seal,
    // over the amplifier's zero: the channel's mean at the 0 V holding level
    // before the step (no offset compensation ran).
    const int n = amp->hw_props.nchans;
    const double period = amp->hw_props.sample_period_min;
    for (int c = 0; c < n; ++c) {
        const auto cell = pelmora::sim::defaultCellParams(c);
        const double g = 1 / cell.seal + 1 / (cell.rs + cell.rm);
        const auto all = channel(amp->getAcquireThread()->capture_data, c);
        const auto zero_end = static_cast<std::size_t>(0.019 / period);
        ASSERT_GT(all.size(), zero_end);
        double zero = 0;
        for (std::size_t i = static_cast<std::size_t>(0.005 / period); i < zero_end; ++i)
            zero += all[i];
        zero /= static_cast<double>(zero_end - static_cast<std::size_t>(0.005 / period));
        const auto y = channel(left->results, c), x = channel(left->results_x, c);
        ASSERT_EQ(y.size(), 5u) << c;
        ASSERT_EQ(x.size(), 5u) << c;
        for (int k = 0; k < 5; ++k) {
            const double v = -0.08 + 0.01 * k;
            EXPECT_NEAR(x[k], v, 1e-6) << c << " " << k;
            ASSERT_TRUE(std::isfinite(y[k])) << c << " " << k;
            EXPECT_NEAR(y[k] - zero, v * g, 0.05 * std::fabs(v * g)) << c << " " << k;
        }
    }
    for (const auto& p : prompts.shown)
        EXPECT_NE(p.title, "Error") << p.text.toStdString();
}

TEST_F(UserFixture, HoldingOffsetIsCountedOnceInTheStepVoltages)
{
    // Steps of +10 mV from 10 mV played relative to a -70 mV holding level:
    // -60, -50 and -40 mV.
    writeStimulus(stimulus_without_markers(3, 10));
    StepScanLeft* left = openAndContinueTwice();
    MultiStimulus* panel = frame->rightPane()->multi_stimulus;
    auto* hold = panel->findChild<QDoubleSpinBox*>("SpinBox_SetVoltage");
    auto* relative = panel->findChild<QCheckBox*>("checkBox_StimulusRelative");
    ASSERT_TRUE(hold && relative);
    hold->setValue(-70);
    emit hold->editingFinished();
    relative->setChecked(true);
    left->form()->pushButton_StepScan->click();
    ASSERT_TRUE(pumpWhileScanning(left, [&] { return left->sweeps_acquired == 3 && left->sweep_index == 0; }));
    const auto x = channel(left->results_x, 0);
    ASSERT_EQ(x.size(), 3u);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(x[k], -0.06 + 0.01 * k, 1e-6) << k;
}

// Done with no file chosen on the first entry to step 3 refuses the step
// with "Error. No Delta Segments" before any work: no compensation runs
// behind the box and no busy indicator stays.
TEST_F(UserFixture, DoneWithoutAStimulusSaysThereIsNoDeltaSegment)
{
    StepScanRight* right = openWithAnEditorThatChoosesNothing();
    auto* ui = frame->leftPane()->form();
    ui->checkBox_LeakComp->setChecked(true);
    for (QCheckBox* box : {ui->checkBox_CapComp, ui->checkBox_Artifact})
        box->setChecked(false);
    const auto busy = shown_progress_labels;
    frame->form()->pushButton_Continue->click();
    QStringList seen;
    {
        ProgressTextLog log;
        frame->form()->pushButton_Continue->click();
        // A relabel the step made last is delivered here.
        QCoreApplication::processEvents();
        seen = log.texts;
    }
    ASSERT_EQ(frame->leftPane()->current_page, 2);
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Step Scan");
    EXPECT_TRUE(prompts.shown.back().text.startsWith("Error. No Delta Segments.")) << prompts.shown.back().text.toStdString();
    EXPECT_FALSE(seen.contains("Compensating Leak")) << seen.join(", ").toStdString();
    EXPECT_TRUE(busy().isEmpty()) << busy().join(", ").toStdString();
    EXPECT_FALSE(frame->form()->pushButton_Continue->isEnabled());
    EXPECT_FALSE(ui->pushButton_StepScan->isEnabled());

    prompts.shown.clear();
    right->multi_stimulus->openVcmdEditor();
    for (const auto& p : prompts.shown)
        EXPECT_FALSE(p.text.contains("could not be accessed")) << p.text.toStdString();
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Step Scan");
    EXPECT_TRUE(prompts.shown.back().text.startsWith("Error. No Delta Segments.")) << prompts.shown.back().text.toStdString();
    EXPECT_FALSE(ui->pushButton_StepScan->isEnabled());
}

// A board of the simulator's configuration line ("" the default one).
struct UserOnBoard : UserFixture, ::testing::WithParamInterface<const char*> {
    void SetUp() override
    {
        if (*GetParam()) {
            const std::filesystem::path config = dirs.work / "board.txt";
            write_text(config, GetParam());
            use_sim_config(config.c_str());
        }
        UserFixture::SetUp();
    }
    void TearDown() override
    {
        UserFixture::TearDown();
        use_sim_config(nullptr);
    }
};

// Each action that meets a stimulus without a delta segment says so once,
// whatever the number of the board's outputs; closing the wizard afterwards
// says nothing more.
TEST_P(UserOnBoard, NoDeltaSegmentsIsSaidOncePerAction)
{
    StepScanRight* right = openWithAnEditorThatChoosesNothing();
    auto* ui = frame->leftPane()->form();
    for (QCheckBox* box : {ui->checkBox_LeakComp, ui->checkBox_CapComp, ui->checkBox_Artifact})
        box->setChecked(false);
    frame->form()->pushButton_Continue->click();
    const auto boxes = [&] {
        return std::count_if(prompts.shown.begin(), prompts.shown.end(),
                             [](const auto& p) { return p.text.startsWith("Error. No Delta Segments."); });
    };
    const struct {
        const char* action;
        std::function<void()> act;
        long expected;
    } actions[] = {
        {"Continue into step 3, Done with no stimulus", [&] { frame->form()->pushButton_Continue->click(); }, 1},
        {"the stimulus editor again, Done with no stimulus", [&] { right->multi_stimulus->openVcmdEditor(); }, 1},
        {"closing the wizard", [&] {
             frame->close();
             frame.reset();
         }, 0},
    };
    for (const auto& a : actions) {
        prompts.shown.clear();
        a.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(boxes(), a.expected) << a.action;
    }
}

// One output (the default board) and two (Obrivan).
INSTANTIATE_TEST_SUITE_P(Boards, UserOnBoard, ::testing::Values("", "fpga serial=OB1 type=8 flags=1\n"));

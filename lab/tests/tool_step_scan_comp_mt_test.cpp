#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QProgressDialog>
#include <QTimer>

#include <regex>

#include "panel_test_support.h"
#include "step_scan_wizard_support.h"
#include "ui_step_scan_left.h"

namespace {

template <typename F>
std::string traced(const std::filesystem::path& file, F f)
{
    EXPECT_EQ(pelmora_debug(file.c_str()), 0);
    f();
    pelmora_debug("");
    return read_text(file);
}

// The texts of the progress dialogs that a call puts up over the pane, in
// order. The library tells nothing of a compensation's progress: each bar
// shows only that it runs (busy), never a share it cannot know.
// A text is taken at a dialog's Show, sent at once, and at the layout request
// a new label posts, which the next processEvents delivers: a text shown
// between two timer ticks counts too.
class DialogTextLog : public QObject {
public:
    explicit DialogTextLog(QWidget* pane) : pane(pane) { qApp->installEventFilter(this); }
    ~DialogTextLog() override { qApp->removeEventFilter(this); }
    QStringList texts;

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::Show && event->type() != QEvent::LayoutRequest)
            return false;
        if (auto* d = qobject_cast<QProgressDialog*>(object); d && d->parent() == pane)
            note(d);
        return false;
    }
    void note(QProgressDialog* d)
    {
        const QString text = d->labelText();
        EXPECT_EQ(d->maximum(), 0) << text.toStdString() << ": not a busy bar";
        EXPECT_EQ(d->minimum(), 0) << text.toStdString();
        if (texts.isEmpty() || texts.back() != text)
            texts << text;
    }

private:
    QWidget* pane;
};

template <typename F>
QStringList dialogTexts(QWidget* pane, F f)
{
    DialogTextLog log(pane);
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (auto* d : pane->findChildren<QProgressDialog*>())
            log.note(d);
    });
    timer.start(5);
    f();
    return log.texts;
}

// A value within the register's range that is not 0.
double some_value(int h, PELMORA_REGISTER r)
{
    pelmora_reg_props props{};
    EXPECT_EQ(pelmora_get_reg_props(h, r, &props), 0);
    return props.v_max > 0 ? props.v_max / 2 : props.v_min / 2;
}

bool enabled(int h, PELMORA_REGISTER r, int c)
{
    bool on = false;
    EXPECT_EQ(pelmora_chan_get_enable(h, r, c, &on), 0);
    return on;
}

const PELMORA_REGISTER leak_and_capacitance[] = {PELMORA_REG_LEAK,    PELMORA_REG_CFAST,   PELMORA_REG_CSLOW_A,
                                                 PELMORA_REG_CSLOW_B, PELMORA_REG_CSLOW_C, PELMORA_REG_CSLOW_D};

}  // namespace

struct CompFixture : WizardFixture {
    std::unique_ptr<FlowStepScanIV> frame;
    StepScanLeft* left = nullptr;
    void SetUp() override
    {
        WizardFixture::SetUp();
        frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
        left = frame->leftPane();
        quietEditor(frame->rightPane());
        prompts.shown.clear();
    }
    void TearDown() override
    {
        frame.reset();
        WizardFixture::TearDown();
    }
    void check(bool leak, bool cap, bool artifact)
    {
        left->form()->checkBox_LeakComp->setChecked(leak);
        left->form()->checkBox_CapComp->setChecked(cap);
        left->form()->checkBox_Artifact->setChecked(artifact);
    }
};

TEST_F(CompFixture, UncheckedCompensationsAreSwitchedOffWithoutDialogs)
{
    for (PELMORA_REGISTER r : leak_and_capacitance)
        ASSERT_EQ(pelmora_chan_set(handle, r, 0x8000, some_value(handle, r)), 0);
    ASSERT_NE(reg_value(handle, PELMORA_REG_CSLOW_D, 7), 0.0);
    check(false, false, false);

    // A resistance step runs first: the compensations stop it and empty the store.
    left->form()->stackedWidget->setCurrentIndex(3);
    ASSERT_TRUE(amp->getAcquireThread()->isRunning());
    std::string trace;
    const QStringList texts =
        dialogTexts(left, [&] { trace = traced(dirs.work / "off.txt", [&] { left->doCompensations(); }); });
    EXPECT_TRUE(texts.isEmpty()) << texts.join("|").toStdString();
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());
    for (int c = 0; c < amp->hw_props.nchans; ++c) {
        EXPECT_TRUE(amp->getAcquireThread()->capture_data.samples[c].empty());
        for (PELMORA_REGISTER r : leak_and_capacitance)
            EXPECT_EQ(reg_value(handle, r, c), 0.0) << r << " " << c;
    }
    EXPECT_TRUE(std::regex_search(trace, std::regex("pelmora_auto_artifact_enable\\(h=\\d+, enable=(0|false)"))) << trace;
    EXPECT_EQ(trace.find("pelmora_auto_artifact_update"), std::string::npos);
}

TEST_F(CompFixture, CheckedCompensationsRunOneAfterAnother)
{
    const struct {
        bool leak, cap, artifact;
        QStringList texts;
    } cases[] = {
        {true, true, true, {"Compensating Leak", "Compensating Capacitance", "Compensating Artifact"}},
        {true, false, false, {"Compensating Leak"}},
        {false, false, true, {"Compensating Artifact"}},
    };
    for (const auto& c : cases) {
        check(c.leak, c.cap, c.artifact);
        EXPECT_EQ(dialogTexts(left, [&] { left->doCompensations(); }), c.texts);
    }
    // The test pulse of the form's defaults, in volts and seconds; the step
    // is not added to the holding level.
    EXPECT_DOUBLE_EQ(left->comp_pulse.v_hold, 0.0);
    EXPECT_DOUBLE_EQ(left->comp_pulse.t_hold, 0.04);
    EXPECT_DOUBLE_EQ(left->comp_pulse.v_step, -0.02);
    EXPECT_DOUBLE_EQ(left->comp_pulse.t_step, 0.04);
    // The wizard's flow runs them on entering the protocol step, behind the
    // indicator that the editor's Done brought up.
    check(false, true, false);
    left->goNext();
    EXPECT_EQ(dialogTexts(left, [&] { left->goNext(); }),
              (QStringList{"Programming the stimulus...", "Compensating Capacitance"}));
    EXPECT_EQ(left->current_page, 2);
}

TEST_F(CompFixture, JunctionPotentialAndSeriesResistance)
{
    for (PELMORA_REGISTER r : {PELMORA_REG_JP, PELMORA_REG_JP_FINE, PELMORA_REG_RSERIES})
        ASSERT_EQ(pelmora_chan_set(handle, r, 0x8000, some_value(handle, r)), 0);
    left->compensateJP(false);
    for (int c = 0; c < amp->hw_props.nchans; ++c) {
        EXPECT_EQ(reg_value(handle, PELMORA_REG_JP, c), 0.0);
        EXPECT_EQ(reg_value(handle, PELMORA_REG_JP_FINE, c), 0.0);
    }
    EXPECT_EQ(dialogTexts(left, [&] { left->compensateJP(true); }), QStringList{"Compensating JP and Rseries"});

    // Series resistance from the measured total resistance, selected channels
    // only; a selected channel beyond the amplifier is skipped.
    ASSERT_EQ(pelmora_chan_set_enable(handle, PELMORA_REG_RSERIES, 0x8000, false), 0);
    const double before = reg_value(handle, PELMORA_REG_RSERIES, 3);
    left->selected_channels = {2, 5, 40};
    left->compensateRseries(true);
    const std::vector<double> rtotal = amp->getAcquireThread()->stats.results().rtotal;
    for (int c : {2, 5}) {
        EXPECT_NEAR(reg_value(handle, PELMORA_REG_RSERIES, c), rtotal.at(c) * 0.000001, 1e-9) << c;
        EXPECT_TRUE(enabled(handle, PELMORA_REG_RSERIES, c)) << c;
    }
    EXPECT_EQ(reg_value(handle, PELMORA_REG_RSERIES, 3), before);
    EXPECT_FALSE(enabled(handle, PELMORA_REG_RSERIES, 3));
    left->compensateRseries(false);
    for (int c = 0; c < amp->hw_props.nchans; ++c)
        EXPECT_EQ(reg_value(handle, PELMORA_REG_RSERIES, c), 0.0) << c;
    // A library failure on the worker (the simulated board has no cell to
    // settle on) reaches the GUI thread as a box.
    for (const auto& p : prompts.shown)
        EXPECT_EQ(p.title, "Error");
}

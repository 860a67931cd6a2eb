#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>

#include <algorithm>

#include "step_scan_wizard_support.h"
#include "ui_flow_step_scan_iv.h"
#include "ui_step_scan_left.h"

namespace {

struct FrameView {
    FlowStepScanIV& frame;
    QString title() const { return frame.form()->label_Minor->text(); }
    bool back() const { return frame.form()->pushButton_Back->isEnabled(); }
    bool next() const { return frame.form()->pushButton_Continue->isEnabled(); }
    int page() const { return frame.leftPane()->form()->stackedWidget->currentIndex(); }
};

// A box is as wide as its text; its title bar also holds the window's
// controls (about four line heights), and a title wider than what is left is
// cut off.
void expect_title_whole(const PromptRecord& p)
{
    const QFontMetrics fm(QApplication::font());
    int body = 0;
    for (const QString& line : p.text.split('\n'))
        body = std::max(body, fm.horizontalAdvance(line));
    EXPECT_LE(fm.horizontalAdvance(p.title) + 4 * fm.height(), body)
        << '"' << p.title.toStdString() << "\" over \"" << p.text.toStdString() << '"';
}

}  // namespace

TEST(StepScanFrame, WithoutAmplifierBuildsPanesAndClosesNothing)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    const int other = open_first_amplifier();
    prompts.shown.clear();
    for (bool standby : {false, true}) {
        AmpInterface invalid(-1, &settings, false);
        {
            FlowStepScanIV frame(nullptr, &settings, standby ? &invalid : nullptr);
            FrameView v{frame};
            EXPECT_EQ(frame.objectName(), "FlowStepScanIV");
            EXPECT_EQ(frame.form()->label_Major->text(), "Step Scan / IV Plot");
            EXPECT_EQ(v.title(), "Step 1: Amplifier Setup");
            ASSERT_NE(frame.leftPane(), nullptr);
            ASSERT_NE(frame.rightPane(), nullptr);
            EXPECT_EQ(frame.leftPane()->parent(), frame.form()->frame_Left);
            EXPECT_EQ(frame.rightPane()->parent(), frame.form()->frame_Right);
            // The form's page stays; the buttons lead nowhere and do nothing.
            EXPECT_EQ(v.page(), 6);
            EXPECT_FALSE(v.back());
            EXPECT_FALSE(v.next());
            frame.leftPane()->goNext();
            frame.leftPane()->goBack();
            for (auto& p : prompts.shown) ADD_FAILURE() << p.title.toStdString() << ": " << p.text.toStdString();
        }
        // Neither frame closed the amplifier opened elsewhere.
        pelmora_hw_props props{};
        EXPECT_EQ(pelmora_get_hw_props(other, &props), 0);
    }
    pelmora_finalize(other);
}

TEST_F(WizardFixture, FormNavigationAndTitles)
{
    auto frame = std::make_unique<FlowStepScanIV>(nullptr, settings.get(), amp);
    FrameView v{*frame};
    quietEditor(frame->rightPane());
    StepScanLeft* left = frame->leftPane();
    auto* ui = left->form();
    ui->checkBox_CapComp->setChecked(false);
    ui->checkBox_Artifact->setChecked(false);
    EXPECT_EQ(frame->form()->splitter->sizes().size(), 2);

    EXPECT_EQ(v.page(), 0);
    EXPECT_EQ(v.title(), "Step 1: Amplifier Setup");
    // Before the first step change reaches the frame, the form's states hold.
    EXPECT_TRUE(v.back());

    // Back on the first step does nothing.
    frame->form()->pushButton_Back->click();
    EXPECT_EQ(v.page(), 0);

    const struct {
        int page;
        const char* title;
        bool back, next;
    } pages[] = {{1, "Step 2: Experiment Setup", true, true}, {2, "Step 3: Protocol Setup", true, true},
                 {3, "Step 4: Hole Resistance", true, true}, {4, "Step 5: Seal Resistance", true, true},
                 {5, "Step 6: Whole Cell", true, true}};
    for (const auto& p : pages) {
        frame->form()->pushButton_Continue->click();
        EXPECT_EQ(v.page(), p.page);
        EXPECT_EQ(left->current_page, p.page);
        EXPECT_EQ(v.title(), p.title);
        EXPECT_EQ(v.back(), p.back) << p.title;
        EXPECT_EQ(v.next(), p.next) << p.title;
    }
    frame->form()->pushButton_Back->click();
    EXPECT_EQ(v.page(), 4);
    EXPECT_EQ(v.title(), "Step 5: Seal Resistance");
    EXPECT_TRUE(amp->getAcquireThread()->isRunning());

    // Step 8 turns Continue off; calling goNext there does nothing either.
    left->form()->stackedWidget->setCurrentIndex(7);
    EXPECT_EQ(v.title(), "Step 8: IV Curve");
    EXPECT_TRUE(v.back());
    EXPECT_FALSE(v.next());
    left->goNext();
    EXPECT_EQ(v.page(), 7);
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());

    // A language change shows the generic title until the next step change.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(frame.get(), &change);
    EXPECT_EQ(v.title(), "Experiment");
    frame->form()->pushButton_Back->click();
    EXPECT_EQ(v.title(), "Step 7: Step Scan");

    // Closing while the scan acquires stops the thread, then closes the handle.
    EXPECT_TRUE(amp->getAcquireThread()->isRunning());
    frame.reset();
    EXPECT_FALSE(amp->getAcquireThread()->isRunning());
    pelmora_hw_props props{};
    EXPECT_EQ(pelmora_get_hw_props(handle, &props), PELMORA_ERR_BAD_HANDLE);
    EXPECT_FALSE(amp->owns_handle);
}

TEST_F(WizardFixture, ContinueFollowsTheStimulusDeltaSegments)
{
    writeStimulus(step_stimulus(4, false));
    FlowStepScanIV frame(nullptr, settings.get(), amp);
    FrameView v{frame};
    quietEditor(frame.rightPane());
    auto* ui = frame.leftPane()->form();
    ui->checkBox_CapComp->setChecked(false);
    ui->checkBox_Artifact->setChecked(false);
    frame.form()->pushButton_Continue->click();
    frame.form()->pushButton_Continue->click();
    // Without a delta segment the editor's stimulus leaves Continue and the
    // scan button off and says why.
    EXPECT_EQ(v.title(), "Step 3: Protocol Setup");
    EXPECT_FALSE(v.next());
    EXPECT_FALSE(ui->pushButton_StepScan->isEnabled());
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Step Scan");
    EXPECT_TRUE(prompts.shown.back().text.startsWith("Error. No Delta Segments.\n"))
        << prompts.shown.back().text.toStdString();
    expect_title_whole(prompts.shown.back());
    EXPECT_EQ(prompts.shown.back().buttons, QStringList{"OK"});

    // The same step with a delta segment turns both on.
    writeStimulus(step_stimulus(3));
    prompts.shown.clear();
    frame.form()->pushButton_Back->click();
    frame.form()->pushButton_Continue->click();
    EXPECT_TRUE(v.next());
    EXPECT_TRUE(ui->pushButton_StepScan->isEnabled());
    EXPECT_TRUE(prompts.shown.empty());
    ASSERT_EQ(ui->comboBox_DeltaSegment->count(), 1);
    EXPECT_EQ(ui->comboBox_DeltaSegment->itemText(0), "2");

    // "Run Step Scan Experiment" skips the resistance steps; Back goes to step 6.
    ui->pushButton_StepScan->click();
    EXPECT_EQ(v.title(), "Step 7: Step Scan");
    frame.form()->pushButton_Back->click();
    EXPECT_EQ(v.title(), "Step 6: Whole Cell");
}

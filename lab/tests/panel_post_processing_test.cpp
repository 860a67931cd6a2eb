/*
 * Checks the post-processing panel at three points: the computed boost kernel against worked
 * numbers, the filter choice against the library's call trace, and the averaging settings against
 * the fields of the acquisition thread. The panel reaches an amplifier through the AmpInterface
 * given to setAmp. Settings made before that stay in the panel and are applied on binding; after
 * setAmp(nullptr) edits no longer reach the amplifier.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>

#include <regex>

#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/post_processing.h"
#include "shell/program_settings.h"
#include "ui_post_processing.h"

namespace {

// The library's trace of the calls made while f runs.
template <typename F>
std::string traced(const std::filesystem::path& file, F f) {
    // Tracing is switched on right before f and the file is read after the second pelmora_debug
    // call, so the text covers the calls f caused. Each use passes a file name of its own, which
    // keeps the traces apart.
    EXPECT_EQ(pelmora_debug(file.c_str()), 0);
    f();
    pelmora_debug("");
    return read_text(file);
}

// Counts plain substrings and moves on by one character, so overlapping finds count too. A short
// name also matches longer ones that begin with it: "pelmora_sw_filter_set" is found in
// "pelmora_sw_filter_set_box".
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(PostProcessing, BoostKernelMatchesWorkedValues) {
    struct Case {
        double a, b, c, d;
        std::vector<double> taps;
    };
    // In both long kernels the largest tap is the middle one: index 2 of 5 and index 5 of 11.
    const Case cases[] = {
        {3, 3, 3, 3, {-0.21816128908789853, 0.12855706734887118, 0.9687330276441376, 0.16563348617793117, 0.0}},
        {10, 6, 4, 20,
         {-0.2903983255239161, -0.3557441237249874, -0.21703959411734425, 0.07571620688909941, 0.504774712593996,
          0.7380632185150101, 0.504774712593996, 0.12619367814849902, 0.0, 0.0, 0.0}},
        // Periods below 2 leave a single centre tap.
        {5, 1.5, 1, 50, {1.5}},
        // No rise shape at all: nothing but zeros, and no fault.
        {5, 0, 1, 50, {0.0}},
    };
    for (const Case& k : cases) {
        const std::vector<double> taps = PostProcessing::boostKernel(k.a, k.b, k.c, k.d);
        // The loop below indexes the expected taps by the length of the result, so a longer result
        // must stop the test here.
        ASSERT_EQ(taps.size(), k.taps.size()) << k.b;
        for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(taps[i], k.taps[i], 1e-12) << k.b << " tap " << i;
    }
}

TEST(PostProcessing, FilterChoiceSetsLabelsAndReachesTheLibrary) {
    IsolatedDirs dirs;
    OpenedAmp opened;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp(opened.handle, &settings, false);
    // Declared after amp and therefore destroyed before it, so the pointer handed to setAmp stays
    // valid for the panel's whole life.
    PostProcessing panel(nullptr);
    Ui::PostProcessing* ui = panel.form();
    EXPECT_EQ(ui->comboBox_FilterSelect->currentIndex(), 1);
    EXPECT_EQ(ui->label_CoeffA->text(), "Width:");
    EXPECT_EQ(ui->spinBox_FilterCoeffA->text(), "3.0 samples");
    EXPECT_FALSE(ui->spinBox_FilterCoeffB->isEnabled());
    EXPECT_DOUBLE_EQ(ui->spinBox_AcqClarify->value(), 1.0);

    // Binding re-applies the chosen filter at once.
    std::string trace = traced(dirs.work / "bind.txt", [&] { panel.setAmp(&amp); });
    EXPECT_EQ(panel.getHandle(), opened.handle);
    EXPECT_EQ(occurrences(trace, "pelmora_sw_filter_set_box"), 2) << trace;  // entry and exit lines

    // The width is passed in whole samples and cut off, not rounded: 4.9 becomes 4. The character
    // class after the 4 keeps a width such as 49 from matching.
    trace = traced(dirs.work / "box.txt", [&] { ui->spinBox_FilterCoeffA->setValue(4.9); });
    EXPECT_TRUE(std::regex_search(trace, std::regex("pelmora_sw_filter_set_box.*width=4[,; )]"))) << trace;

    ui->spinBox_FilterCoeffA->setValue(4.0);
    // Set while the box filter is chosen and this field is disabled; setValue works all the same.
    // The Lanczos filter picks the value up when it is selected, and 2.7 arrives as quality 2.
    ui->spinBox_FilterCoeffB->setValue(2.7);
    trace = traced(dirs.work / "lanczos.txt", [&] { ui->comboBox_FilterSelect->setCurrentIndex(2); });
    EXPECT_EQ(ui->label_CoeffB->text(), "A:");
    EXPECT_TRUE(ui->spinBox_FilterCoeffB->isEnabled());
    EXPECT_EQ(ui->label_CoeffC->text(), "N/A");
    EXPECT_TRUE(std::regex_search(trace, std::regex("pelmora_sw_filter_set_lanczos.*quality=2[,; )]"))) << trace;

    trace = traced(dirs.work / "boost.txt", [&] { ui->comboBox_FilterSelect->setCurrentIndex(3); });
    EXPECT_EQ(ui->label_CoeffD->text(), "Decay Strength:");
    // Speeds are periods in samples, the strength a percentage, the magnitude a pure number.
    for (auto [box, suffix] : {std::pair{ui->spinBox_FilterCoeffA, ""}, std::pair{ui->spinBox_FilterCoeffB, " samples"},
                               std::pair{ui->spinBox_FilterCoeffC, " samples"}, std::pair{ui->spinBox_FilterCoeffD, " %"}})
        EXPECT_EQ(box->suffix(), suffix) << box->objectName().toStdString();
    // The parenthesis limits the count to this one function, leaving out the box and Lanczos
    // setters. One call writes two lines, on entry and on exit.
    EXPECT_EQ(occurrences(trace, "pelmora_sw_filter_set("), 2) << trace;

    trace = traced(dirs.work / "none.txt", [&] { ui->comboBox_FilterSelect->setCurrentIndex(0); });
    EXPECT_EQ(ui->label_CoeffA->text(), "N/A");
    EXPECT_EQ(ui->spinBox_FilterCoeffA->suffix(), "");
    EXPECT_FALSE(ui->spinBox_FilterCoeffA->isEnabled());
    // Here the name has no parenthesis, so it covers all the setters: choosing no filter sends no
    // coefficients, only the call that disables filtering.
    EXPECT_EQ(occurrences(trace, "pelmora_sw_filter_set"), 0) << trace;
    EXPECT_TRUE(std::regex_search(trace, std::regex("pelmora_sw_filter_enable.*enable=(0|false)"))) << trace;
    EXPECT_TRUE(prompts.shown.empty() || prompts.shown[0].title == "Amplifier Configuration");
}

TEST(PostProcessing, AveragingFollowsTheBoundAmplifier) {
    IsolatedDirs dirs;
    OpenedAmp opened;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp(opened.handle, &settings, false);
    PostProcessing panel(nullptr);
    Ui::PostProcessing* ui = panel.form();

    // Before binding the settings stay in the panel.
    ui->checkBox_AcqClarify->setChecked(true);
    ui->spinBox_AcqClarify->setValue(7);
    // The amplifier exists already, but the panel does not know it yet, so its thread must be
    // untouched.
    EXPECT_FALSE(amp.getAcquireThread()->averaging_enabled);
    panel.setAmp(&amp);
    // Binding alone hands over both the switch and the limit of 7 entered earlier.
    EXPECT_TRUE(amp.getAcquireThread()->averaging_enabled);
    EXPECT_DOUBLE_EQ(amp.getAcquireThread()->averaging_limit, 7.0);
    ui->spinBox_AcqClarify->setValue(12);
    EXPECT_DOUBLE_EQ(amp.getAcquireThread()->averaging_limit, 12.0);
    ui->checkBox_AcqClarify->setChecked(false);
    EXPECT_FALSE(amp.getAcquireThread()->averaging_enabled);

    // An unbound panel goes on without an amplifier.
    panel.setAmp(nullptr);
    EXPECT_EQ(panel.getHandle(), -1);
    ui->checkBox_AcqClarify->setChecked(true);
    // Averaging was switched off while still bound; the tick made after unbinding must not turn it
    // on again.
    EXPECT_FALSE(amp.getAcquireThread()->averaging_enabled);
    // Nothing is checked afterwards: the step passes if the panel handles the change without an
    // amplifier.
    ui->checkBox_AutoZero->setChecked(true);
}

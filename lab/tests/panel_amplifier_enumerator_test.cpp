/*
 * Drives the panel that lists the connected amplifiers and opens the selected ones as one
 * interface. A small fixture builds the panel on simulated boards, selects rows, presses the
 * button and counts the close signal, after which a test collects the result with getAmp. The
 * cases are one board, several boards combined, no board, cancelling, and a board that is already
 * in use. Where boards were opened, the tests open them again through the library to show that
 * their handles were released.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "lab_test_support.h"
#include "panel_test_support.h"
#include "panels/amplifier_enumerator.h"
#include "shell/program_settings.h"
#include "ui_amplifier_enumerator.h"

namespace {

// Three boards alike except for their serial numbers.
const char* const three_boards =
    "fpga serial=KP16000001 type=3 flags=1\n"
    "fpga serial=KP16000002 type=3 flags=1\n"
    "fpga serial=KP16000003 type=3 flags=1\n";

// The settings' own start-up boxes (an empty home) are not the panel's.
struct Chooser {
    // Members are constructed before this body runs, so prompts raised by the settings are dropped
    // here, while those raised by the panel's constructor are kept.
    explicit Chooser(RecordingPrompts& prompts) {
        prompts.shown.clear();
        panel = std::make_unique<AmplifierEnumerator>(nullptr, &settings);
        closed = std::make_unique<QSignalSpy>(panel.get(), &AmplifierEnumerator::close_me);
    }
    QListWidget* list() { return panel->form()->listWidget_Amplifiers; }
    void select(std::initializer_list<int> rows) {
        // Needed because the panel may start with a row selected, as it does when there is a
        // single amplifier.
        list()->clearSelection();
        // A row past the end would give a null item, so tests check the count before selecting.
        for (int r : rows) list()->item(r)->setSelected(true);
    }
    void useSelected() { QTest::mouseClick(panel->form()->pushButton_Ok, Qt::LeftButton); }
    // Declared first and so destroyed last: the spy goes first, then the panel, then the settings
    // the panel points to.
    ProgramSettings settings;
    std::unique_ptr<AmplifierEnumerator> panel;
    std::unique_ptr<QSignalSpy> closed;
};

}  // namespace

TEST(AmplifierEnumerator, OneAmplifierIsSelectedAndOpened) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    Chooser c(prompts);
    ASSERT_EQ(c.list()->count(), 1);
    EXPECT_TRUE(c.list()->item(0)->text().endsWith(" (KP16000001)")) << c.list()->item(0)->text().toStdString();
    EXPECT_FALSE(c.panel->form()->label_NoAmps->isVisibleTo(c.panel.get()));
    EXPECT_TRUE(c.list()->item(0)->isSelected());

    c.useSelected();
    // The test takes ownership of the returned interface, and deleting it closes the amplifier
    // since owns_handle is set.
    std::unique_ptr<AmpInterface> amp(c.panel->getAmp());
    ASSERT_NE(amp, nullptr);
    EXPECT_TRUE(amp->valid);
    EXPECT_TRUE(amp->owns_handle);
    EXPECT_EQ(amp->hw_props.nchans, 16);
    EXPECT_EQ(c.closed->count(), 1);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST(AmplifierEnumerator, SeveralAmplifiersArePairedLevelByLevel) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "boards.txt", three_boards);
    struct Case {
        std::initializer_list<int> rows;
        int channels;
    };
    // Each board has 16 channels, so two rows give 32 and three give 48. The second pass also
    // needs the first to have released its boards.
    for (const Case& k : {Case{{0, 1}, 32}, Case{{0, 1, 2}, 48}}) {
        Chooser c(prompts);
        ASSERT_EQ(c.list()->count(), 3);
        c.select(k.rows);
        c.useSelected();
        std::unique_ptr<AmpInterface> amp(c.panel->getAmp());
        ASSERT_NE(amp, nullptr);
        EXPECT_EQ(amp->hw_props.nchans, k.channels);
        EXPECT_TRUE(prompts.shown.empty());
        // Closing the interface closes the amplifiers and pairs under it too:
        // every device is listed and opens again.
        amp.reset();
        int listed = 0;
        ASSERT_EQ(pelmora_enumerate(&listed), 0);
        EXPECT_EQ(listed, 3);
        for (int device : {0, 1, 2}) {
            int h = -1;
            EXPECT_EQ(pelmora_initialize(&h, device), 0) << device;
            // Closed at once, so no device stays open for the next pass.
            pelmora_finalize(h);
        }
    }
}

TEST(AmplifierEnumerator, NoAmplifierAndCancel) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "none.txt", "");
    {
        Chooser c(prompts);
        EXPECT_FALSE(c.list()->isVisibleTo(c.panel.get()));
        EXPECT_TRUE(c.panel->form()->label_NoAmps->isVisibleTo(c.panel.get()));
        EXPECT_TRUE(c.panel->form()->label_NoAmps->text().startsWith("Warning:  No amplifiers were detected."));
        // Confirming with nothing selected shows one prompt, leaves the result null and still
        // closes the panel.
        c.useSelected();
        EXPECT_EQ(c.panel->getAmp(), nullptr);
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Could not continue.");
        EXPECT_EQ(prompts.shown[0].text, "Please select one or more amplifiers from which to acquire.");
        EXPECT_EQ(c.closed->count(), 1);
    }
    Chooser c(prompts);
    QTest::mouseClick(c.panel->form()->pushButton, Qt::LeftButton);
    EXPECT_EQ(c.panel->getAmp(), nullptr);
    EXPECT_EQ(c.closed->count(), 1);
}

TEST(AmplifierEnumerator, FailedOpeningClosesWhatItOpened) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "boards.txt", three_boards);
    Chooser c(prompts);
    int busy = -1;
    // Taken after the panel listed the boards, so row 1 can still be selected and only its opening
    // fails.
    ASSERT_EQ(pelmora_initialize(&busy, 1), 0);  // the second board is in use
    c.select({0, 1});
    c.useSelected();
    EXPECT_EQ(c.panel->getAmp(), nullptr);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error");
    EXPECT_FALSE(prompts.shown[0].text.isEmpty());
    EXPECT_EQ(c.closed->count(), 1);
    // The first board was closed again and can be opened.
    int h = -1;
    EXPECT_EQ(pelmora_initialize(&h, 0), 0);
    pelmora_finalize(h);
    // Held until now, so board 0 was reopened while board 1 was still in use.
    pelmora_finalize(busy);
}

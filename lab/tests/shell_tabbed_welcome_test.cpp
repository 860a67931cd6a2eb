/*
 * Drives the start page against a simulated amplifier library and checks what it lists, what it
 * warns about and which interface it hands out for the chosen task. Each test sets up the
 * simulated boards first and then builds the page, because the page fills its list while it is
 * built. A start opens the selected boards and sends the interface out by signal; the fixture
 * stores it and deletes it after the page. Message boxes go to a recorder, where a test reads
 * their titles, texts and buttons.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCommandLinkButton>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>

#include "acquisition/amp_interface.h"
#include "lab_test_support.h"
#include "pelmora_amp.h"
#include "shell/flow_welcome.h"
#include "shell/program_settings.h"

namespace {

// Points the simulated library at the boards of text.
void use_boards(const IsolatedDirs& dirs, const std::string& text) {
    const std::string file = dirs.dir.path().toStdString() + "/boards.conf";
    write_text(file, text);
    use_sim_config(file.c_str());
}

// Two boards of the same type, told apart by serial number. The list keeps the order of the file,
// so row 1 reads "Pelmora Korval Plus (KPB)".
const char* const two_boards = "fpga serial=KPA type=3 flags=1\nfpga serial=KPB type=3 flags=1\n";

// Holds one page with its settings and collects the interfaces that the page gives away. Members
// are destroyed in reverse order, so the directories, declared first, outlast the settings and the
// page.
class StartPage : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<ProgramSettings> settings;
    std::unique_ptr<FlowWelcome> page;
    // Interfaces received from the two start signals, owned by the fixture. A test that deletes
    // one itself must also clear the vector, or TearDown deletes it a second time.
    std::vector<AmpInterface*> freestyle, step_scan;

    // The page goes first, then the interfaces it handed out. The settings are a member and still
    // exist while both are deleted.
    void TearDown() override {
        page.reset();
        for (AmpInterface* a : freestyle) delete a;
        for (AmpInterface* a : step_scan) delete a;
    }
    // Builds fresh settings and then a page that keeps working on them through a raw pointer. For
    // a second page in one test, reset the old page first: the assignment to settings destroys the
    // object that the old page was given.
    void make_page() {
        settings = std::make_unique<ProgramSettings>(0, nullptr);
        page = std::make_unique<FlowWelcome>(nullptr, settings.get());
        QObject::connect(page.get(), &FlowWelcome::startFreestyle, [this](AmpInterface* a) { freestyle.push_back(a); });
        QObject::connect(page.get(), &FlowWelcome::startStepScan, [this](AmpInterface* a) { step_scan.push_back(a); });
        // Drops what was recorded during construction, so that a test counts the boxes of its own
        // actions from zero.
        prompts.shown.clear();
    }
    // Finds a widget by object name and type. ASSERT_NE cannot be used in a function that returns
    // a value, so a miss is recorded under the widget's name and null still goes back to the
    // caller.
    template <class T> T* child(const char* name) {
        T* w = page->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QListWidget* list() { return child<QListWidget>("listWidget_Amplifiers"); }
    // The page itself is not shown in these tests, so isVisible() would be false for its children.
    // isVisibleTo() tells whether the widget would appear if the page did.
    bool shown(const char* name) { return child<QWidget>(name)->isVisibleTo(page.get()); }
    // Picks the recorded boxes with one title, so that boxes with other titles do not disturb the
    // count.
    std::vector<PromptRecord> boxes(const QString& title) {
        std::vector<PromptRecord> out;
        for (const auto& p : prompts.shown)
            if (p.title == title) out.push_back(p);
        return out;
    }
};

TEST_F(StartPage, FormTexts) {
    use_no_amplifiers(dirs);
    make_page();
    EXPECT_EQ(page->windowTitle(), "Form");
    EXPECT_EQ(page->size(), QSize(791, 572));
    const struct {
        const char* name;
        const char* text;
    } labels[] = {
        {"label_2", "Acquisition"},
        {"label_3", "Available amplifiers:"},
        {"label_NoAmps",
         "Warning:  No amplifiers were detected.\n\nPlease check the amplifier power and\nconnection to the "
         "computer.\n\nAlso, ensure the amplifier is not currently in use.\n\nPress refresh to try again."},
        {"label_6", "Please choose one of the following:"},
        {"label", "Data"},
        {"label_5", ""},
    };
    for (const auto& l : labels) EXPECT_EQ(child<QLabel>(l.name)->text(), l.text) << l.name;
    const struct {
        const char* name;
        const char* text;
    } buttons[] = {
        {"pushButton_Refresh", "Refresh"},
        {"radioButton_Acquire", "Test Pulse"},
        {"radioButton_StepScan", "Step Scan"},
        {"commandLinkButton_StepScan", "Begin Acquisition"},
        {"checkBox_AlwaysAcquire", "Always acquire from first available\namplifier at startup."},
        {"command_QRFplayback", "Playback QRF file"},
        {"command_qrfConverter", "Export QRF data"},
        {"command_Histogram", "Histogram"},
    };
    // QAbstractButton is the common base of push, radio, check and command link buttons, so one
    // table covers the four kinds.
    for (const auto& b : buttons) EXPECT_EQ(child<QAbstractButton>(b.name)->text(), b.text) << b.name;
    EXPECT_TRUE(child<QRadioButton>("radioButton_Acquire")->isChecked());
    EXPECT_EQ(list()->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list()->maximumHeight(), 100);
    EXPECT_TRUE(child<QPushButton>("pushButton_Refresh")->isFlat());
    EXPECT_EQ(child<QCommandLinkButton>("command_qrfConverter")->minimumHeight(), 36);
    EXPECT_EQ(child<QLabel>("label_4")->maximumSize(), QSize(100, 25));
    EXPECT_EQ(child<QLabel>("label_2")->font().pointSize(), 16);
    // The histogram command is hidden; the step-scan choice is offered.
    EXPECT_TRUE(child<QWidget>("command_Histogram")->isHidden());
    // isHidden() reports an explicit hide and does not depend on the page being on screen.
    EXPECT_FALSE(child<QWidget>("radioButton_StepScan")->isHidden());
}

TEST_F(StartPage, NoAmplifierShowsTheWarningAndCannotContinue) {
    use_no_amplifiers(dirs);
    make_page();
    EXPECT_EQ(page->getAmpCount(), 0);
    EXPECT_TRUE(shown("label_NoAmps"));
    EXPECT_FALSE(shown("frame_YesAmps"));
    // With an empty list nothing can be selected, so the start ends in the box and sends no
    // signal.
    page->startFreestylePressed();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Could not continue.");
    EXPECT_EQ(prompts.shown[0].text, "Please select one or more amplifiers from which to acquire.");
    EXPECT_EQ(prompts.shown[0].buttons, QStringList{"Ok"});
    EXPECT_TRUE(freestyle.empty());
}

TEST_F(StartPage, DataCommandsOnlySignal) {
    use_no_amplifiers(dirs);
    make_page();
    QSignalSpy playback(page.get(), &FlowWelcome::startPlayback);
    QSignalSpy converter(page.get(), &FlowWelcome::startConverter);
    QSignalSpy histogram(page.get(), &FlowWelcome::startHistogram);
    child<QAbstractButton>("command_QRFplayback")->click();
    child<QAbstractButton>("command_qrfConverter")->click();
    // click() works on a hidden button as long as it is enabled, so the signal can be tested
    // although the command is not offered.
    child<QAbstractButton>("command_Histogram")->click();
    EXPECT_EQ(playback.count(), 1);
    EXPECT_EQ(converter.count(), 1);
    EXPECT_EQ(histogram.count(), 1);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(StartPage, CheckBoxWritesTheSettingsFileEachTime) {
    use_no_amplifiers(dirs);
    make_page();
    const auto file = dirs.home / ".pelmora_lab.cfg";
    auto box = child<QCheckBox>("checkBox_AlwaysAcquire");
    EXPECT_FALSE(box->isChecked());
    // The box starts unchecked, so true, false, true makes each step a real change; setting the
    // same state again would emit nothing. Removing the file first proves that each change writes
    // it anew. The last value is true, which the rebuilt page below must show instead of the
    // unchecked start.
    for (bool on : {true, false, true}) {
        std::filesystem::remove(file);
        box->setChecked(on);
        EXPECT_EQ(settings->getStartupWithFirstAmp(), on);
        EXPECT_NE(read_text(file).find(std::string("startup_with_first_amp = ") + (on ? "1" : "0")), std::string::npos)
            << read_text(file);
    }
    // A page built on the stored setting shows it.
    page.reset();
    make_page();
    EXPECT_TRUE(child<QCheckBox>("checkBox_AlwaysAcquire")->isChecked());
}

TEST_F(StartPage, OneAmplifierIsListedSelectedAndOpensForTheChosenTask) {
    // Null selects the simulator's own setup, which here holds the single board KP16000001.
    use_sim_config(nullptr);
    make_page();
    ASSERT_EQ(page->getAmpCount(), 1);
    EXPECT_TRUE(shown("frame_YesAmps"));
    EXPECT_FALSE(shown("label_NoAmps"));
    pelmora_hw_props props{};
    ASSERT_EQ(pelmora_enumerate_get(0, &props), 0);
    const QString expected = QString::fromWCharArray(props.device_name) + " (" +
                             QString::fromWCharArray(props.serial_number) + ")";
    EXPECT_EQ(list()->item(0)->text(), expected);
    // The line above compares with the library's own properties; this literal also pins the
    // format, name first and serial number in brackets.
    EXPECT_EQ(list()->item(0)->text(), "Pelmora Korval Plus (KP16000001)");
    EXPECT_TRUE(list()->item(0)->isSelected());

    // "Begin Acquisition" with "Test Pulse": a freestyle page for an owning, valid interface.
    child<QAbstractButton>("commandLinkButton_StepScan")->click();
    ASSERT_EQ(freestyle.size(), 1u);
    EXPECT_TRUE(step_scan.empty());
    EXPECT_TRUE(freestyle[0]->valid);
    EXPECT_TRUE(freestyle[0]->owns_handle);
    EXPECT_EQ(freestyle[0]->getAmpDescription(), expected.toStdString());
    EXPECT_TRUE(prompts.shown.empty());
    // The list was refreshed after the start: the amplifier in use is not offered.
    EXPECT_EQ(page->getAmpCount(), 0);
    EXPECT_TRUE(shown("label_NoAmps"));
    // Deleting an owning interface closes its handle, and that lets the refresh below list the
    // board again.
    delete freestyle[0];
    freestyle.clear();
    child<QAbstractButton>("pushButton_Refresh")->click();
    ASSERT_EQ(page->getAmpCount(), 1);
    EXPECT_TRUE(shown("frame_YesAmps"));

    // "Step Scan" chosen.
    child<QRadioButton>("radioButton_StepScan")->setChecked(true);
    child<QAbstractButton>("commandLinkButton_StepScan")->click();
    EXPECT_EQ(step_scan.size(), 1u);
    EXPECT_TRUE(freestyle.empty());
    delete step_scan[0];
    step_scan.clear();
    // startFreestylePressed ignores the choice.
    page->refreshAmpList();
    // The radio button still stands on "Step Scan" here, and the refresh has selected the board
    // again.
    page->startFreestylePressed();
    EXPECT_EQ(freestyle.size(), 1u);
    EXPECT_TRUE(step_scan.empty());
}

TEST_F(StartPage, NoSelectionAsksAndRefreshSelectsAgain) {
    use_sim_config(nullptr);
    make_page();
    // The board stays in the list, so this is the case of no selection, as opposed to no
    // amplifier.
    list()->clearSelection();
    child<QAbstractButton>("commandLinkButton_StepScan")->click();
    ASSERT_EQ(boxes("Could not continue.").size(), 1u);
    EXPECT_TRUE(freestyle.empty());
    // After the message the list is refreshed, which selects the first row again, so a second
    // press would find a board.
    EXPECT_TRUE(list()->item(0)->isSelected());
}

TEST_F(StartPage, SeveralAmplifiersArePairedIntoOneHandle) {
    use_boards(dirs, two_boards);
    make_page();
    ASSERT_EQ(page->getAmpCount(), 2);
    EXPECT_EQ(list()->item(1)->text(), "Pelmora Korval Plus (KPB)");
    // The form allows a single selection, so the test widens the mode. Row 0 is already selected;
    // adding row 1 selects both.
    list()->setSelectionMode(QAbstractItemView::MultiSelection);
    list()->item(1)->setSelected(true);
    AmpInterface* amp = page->openSelectedAmplifiers();
    ASSERT_NE(amp, nullptr);
    freestyle.push_back(amp);
    EXPECT_TRUE(amp->valid);
    EXPECT_EQ(amp->hw_props.nchans, 32) << "the channels of both amplifiers";
    // Closing the interface closes the amplifiers under the pair as well.
    delete amp;
    freestyle.clear();
    for (int device : {0, 1}) {
        int h = -1;
        // A board that is still open refuses a second open, so success here shows that it was
        // released.
        EXPECT_EQ(pelmora_initialize(&h, device), 0) << device;
        pelmora_finalize(h);
    }
}

TEST_F(StartPage, FailedOpenOfSeveralClosesWhatItOpened) {
    use_boards(dirs, two_boards);
    make_page();
    // The second amplifier is held by someone else.
    int held = -1;
    // Taken after the page is built, because a board in use would not be listed and could not be
    // selected.
    ASSERT_EQ(pelmora_initialize(&held, 1), 0);
    list()->setSelectionMode(QAbstractItemView::MultiSelection);
    list()->item(1)->setSelected(true);
    EXPECT_EQ(page->openSelectedAmplifiers(), nullptr);
    ASSERT_EQ(boxes("Error").size(), 1u);
    int again = -1;
    // Repeats the failing open to get the library's code, from which the expected text of the box
    // is derived.
    const int code = pelmora_initialize(&again, 1);
    ASSERT_NE(code, 0) << "the second one is still held";
    const wchar_t* message = pelmora_error_message(static_cast<PELMORA_ERRNUM>(code));
    // A code without a message must give an empty text, hence the test for null before the
    // conversion.
    EXPECT_EQ(boxes("Error")[0].text, message ? QString::fromWCharArray(message) : QString());
    // The first one was closed again, so it can be opened.
    int first = -1;
    EXPECT_EQ(pelmora_initialize(&first, 0), 0);
    pelmora_finalize(first);
    pelmora_finalize(held);
}

}  // namespace

// A device file that the boards' library refuses: the start page names the
// file's line and its fault rather than the amplifier's power; mended and
// refreshed, the page lists the board.
TEST_F(StartPage, ARefusedDeviceFileIsNamedWithItsFault) {
    const std::string file = dirs.dir.path().toStdString() + "/boards.conf";
    // The line lacks flags=, so the label must contain the file's path followed by ":1: missing
    // flags=".
    write_text(file, "fpga serial=KP16000001 type=3\n");
    use_sim_config(file.c_str());
    make_page();
    EXPECT_TRUE(shown("label_NoAmps"));
    const QString text = child<QLabel>("label_NoAmps")->text();
    EXPECT_TRUE(text.contains(QString::fromStdString(file + ":1: missing flags="))) << text.toStdString();
    EXPECT_FALSE(text.contains("amplifier power")) << text.toStdString();

    write_text(file, "fpga serial=KP16000001 type=3 flags=1\n");
    // The path is unchanged, but the configuration is set again after the rewrite and before the
    // refresh.
    use_sim_config(file.c_str());
    child<QPushButton>("pushButton_Refresh")->click();
    EXPECT_EQ(list()->count(), 1);
    EXPECT_FALSE(shown("label_NoAmps"));

    // No boards at all is not a refusal: the form's own advice.
    use_no_amplifiers(dirs);
    child<QPushButton>("pushButton_Refresh")->click();
    // The refusal replaced the label's text earlier, so this also checks that a refresh puts the
    // form's text back.
    EXPECT_TRUE(child<QLabel>("label_NoAmps")->text().contains("amplifier power"));
}

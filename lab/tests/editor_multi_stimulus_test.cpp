/*
 * Drives the panel that assigns stimulus files to amplifier outputs, with recording doubles in
 * place of the device library and the acquisition. Binding an amplifier fills the file selector
 * and programs each output; later edits in the widgets reach the selected outputs and are seen as
 * recorded calls. Stimulus files live below an isolated home folder, and the library expects
 * levels in volts where the widgets show prefixed units. Since binding already leaves calls
 * behind, tests clear the records before the step they examine.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <cwchar>

#include "lab_test_support.h"
#include "protocols/multi_stimulus.h"
#include "protocols/stimulus_editor.h"
#include "shell/program_settings.h"

namespace {

namespace fs = std::filesystem;

// One setStimulus call, with its segments copied because the pointer passed in belongs to the
// caller.
struct Programmed {
    int index;
    std::vector<pelmora_stimulus_segment_ex> segments;
    int delta_count, repeat_count;
};

// Records every library call; the properties come from the bound copy.
class RecordingLibrary : public StimulusLibrary {
public:
    std::vector<Programmed> programmed;
    std::vector<std::pair<int, double>> holds;
    std::vector<std::tuple<int, int, bool>> steers;
    std::vector<std::vector<int>> starts;
    std::vector<std::pair<int, bool>> stops;
    int getHwProps(int, pelmora_hw_props*) override { return PELMORA_ERR_BAD_HANDLE; }
    int getHwPropsEx(int, pelmora_hw_props_ex_01*) override { return PELMORA_ERR_BAD_HANDLE; }
    std::vector<std::wstring> slew_labels{L"slow", L"medium", L"fast"};
    // Hands out a pointer into slew_labels, valid only as long as that vector is left alone. The
    // modulo wraps an index beyond the list, so a larger slew_count repeats labels instead of
    // reading past the end.
    int slewLabel(int, int i, const wchar_t** label) override {
        *label = slew_labels[static_cast<std::size_t>(i) % slew_labels.size()].c_str();
        return PELMORA_ERR_OK;
    }
    int setStimulus(int, const pelmora_stimulus_segment_ex* s, int n, int d, int r, int index) override {
        programmed.push_back({index, std::vector<pelmora_stimulus_segment_ex>(s, s + n), d, r});
        return 0;
    }
    int setHold(int, double v, int index) override {
        holds.push_back({index, v});
        return 0;
    }
    // A fixed count, so that the length derived from it can be worked out in the domain hint test.
    unsigned long long sampleCount(int, int, double) override { return 4000; }
    int steer(int, int i, int d, bool e) override {
        steers.push_back({i, d, e});
        return 0;
    }
    int startStimuli(int, const int* idx, int n, bool, bool, int) override {
        starts.push_back(std::vector<int>(idx, idx + n));
        return 0;
    }
    // Takes one output per call, unlike startStimuli, which gets a list.
    int stopStimulus(int, int i, bool c) override {
        stops.push_back({i, c});
        return 0;
    }
};

// Logs calls as words in order, so a test can tell one pause around several changes from a pause
// for each, and a waiting call from one that does not wait.
class RecordingAcquisition : public StimulusAcquisition {
public:
    std::vector<std::string> calls;
    bool continuous = false;
    bool start_stimuli = true;
    bool interruptAcquisition(bool wait) override {
        calls.push_back(wait ? "pause" : "pause-nowait");
        return true;
    }
    bool resumeAcquisition(bool wait) override {
        calls.push_back(wait ? "resume" : "resume-nowait");
        return true;
    }
    void setStartStimuli(bool s) override { start_stimuli = s; }
    bool isContinuous() const override { return continuous; }
};

class PanelFixture : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    // Created in SetUp, once the isolated folders are in place.
    std::unique_ptr<ProgramSettings> settings;
    AmpProperties amp = AmpProperties::fallback();
    // The panel keeps the addresses of library, acquisition and amp; they outlive it because tests
    // hold their panels as locals.
    RecordingLibrary library;
    RecordingAcquisition acquisition;
    fs::path stimuli;

    void SetUp() override {
        settings = std::make_unique<ProgramSettings>();
        // Sends the stimulus folder below the isolated home. The folder is not created here: the
        // first binding does that, and tests that write files beforehand create it themselves.
        settings->setCustomUserDirectory(true, (dirs.home / "user").string());
        stimuli = dirs.home / "user" / "stimuli";
        // Drops prompts raised while the settings were set up, so shown[0] belongs to the test.
        prompts.shown.clear();
        amp.valid = true;
        amp.handle = 3;
        amp.props.nstimuli = 3;
        // A step of 1e-4 V is shown in mV, the next power of a thousand above it.
        amp.props.stimulus_value_lsb = 0.0001;  // holding level in mV
    }
    // The library has to be set before the amplifier, because setAmp programs the outputs through
    // it straight away.
    std::unique_ptr<MultiStimulus> bound() {
        auto p = std::make_unique<MultiStimulus>(nullptr, settings.get());
        p->setLibrary(&library);
        p->setAmp(&amp, &acquisition);
        return p;
    }
    template <class T>
    static T* child(MultiStimulus& p, const char* name) {
        return p.findChild<T*>(name);
    }
    // Clears first, so the selection is exactly the rows given; each must exist in the list.
    static void selectRows(MultiStimulus& p, std::initializer_list<int> rows) {
        auto* list = child<QListWidget>(p, "listWidget_Stimuli");
        list->clearSelection();
        for (int r : rows) list->item(r)->setSelected(true);
    }
    // The folder must exist already. A failed assertion leaves only this helper, not the calling
    // test.
    void writeStimulus(const std::string& name, const Stimulus& s) {
        ASSERT_TRUE(s.saveToFile((stimuli / name).string()));
    }
};

TEST_F(PanelFixture, FirstBindingWritesTheExampleAndProgramsEveryOutput) {
    auto panel = bound();
    const std::string example = read_text(stimuli / "example.vcmd");
    // The file stores millivolts and the library gets volts: 20 * 1e-3 is the 0.02 expected in the
    // middle segment.
    EXPECT_NE(example.find("value_scale 1e-3\n"), std::string::npos);
    EXPECT_NE(example.find("flat 20 20 0 0\n"), std::string::npos);
    auto* files = child<QComboBox>(*panel, "ComboBox_Stimuli");
    ASSERT_EQ(files->count(), 1);
    EXPECT_EQ(files->itemText(0), "example.vcmd");
    ASSERT_EQ(library.programmed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(library.programmed[i].index, i);
        ASSERT_EQ(library.programmed[i].segments.size(), 3u);
        EXPECT_NEAR(library.programmed[i].segments[1].value, 0.02, 1e-12);
        EXPECT_EQ(library.holds[i], (std::pair<int, double>{i, 0.0}));
        EXPECT_EQ(panel->stimulusSettings()[i].file_name, "example.vcmd");
    }
    EXPECT_EQ(child<QDoubleSpinBox>(*panel, "SpinBox_SetVoltage")->suffix(), " mV");
    // Binding three outputs interrupts the acquisition once, not once for each output.
    EXPECT_EQ(acquisition.calls, (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(PanelFixture, CurrentAmplifierGetsItsOwnExampleBesideOtherKinds) {
    amp.props.supports_icmd = true;
    auto panel = bound();
    EXPECT_NE(read_text(stimuli / "example.icmd").find("value_scale 1e-12\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(stimuli / "example.vcmd"));
    // The same amplifier turned to voltage, in the folder that already holds the current example.
    amp.props.supports_icmd = false;
    auto voltage = bound();
    EXPECT_TRUE(fs::exists(stimuli / "example.vcmd"));
    // Both examples are in the folder now; the selector lists only the kind that fits the
    // amplifier.
    EXPECT_EQ(child<QComboBox>(*voltage, "ComboBox_Stimuli")->count(), 1);
}

TEST_F(PanelFixture, AFolderThatCannotBeCreatedIsReported) {
    // A plain file on the path keeps the folder from being created.
    write_text(dirs.home / "user", "a file where the folder belongs");
    auto panel = bound();
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown[0].title, "Error");
    EXPECT_TRUE(prompts.shown[0].text.startsWith(
        "\nThe stimulus directory doesn't exist and could not be created.\nPlease check the user permissions.\n"));
    EXPECT_EQ(child<QComboBox>(*panel, "ComboBox_Stimuli")->count(), 0);
}

TEST_F(PanelFixture, RowsAreNumberedWithAlignedColons) {
    amp.props.nstimuli = 12;
    auto panel = bound();
    auto* list = child<QListWidget>(*panel, "listWidget_Stimuli");
    ASSERT_EQ(list->count(), 12);
    // Numbers start at 1 and are padded to two places, so the colons line up between 1 and 12.
    EXPECT_EQ(list->item(0)->text(), " 1: example.vcmd");
    EXPECT_EQ(list->item(11)->text(), "12: example.vcmd");
}

TEST_F(PanelFixture, HoldingLevelOfSelectedOutputsWithOnePause) {
    auto panel = bound();
    library.programmed.clear();
    library.holds.clear();
    acquisition.calls.clear();
    selectRows(*panel, {0, 2});
    auto* box = child<QDoubleSpinBox>(*panel, "SpinBox_SetVoltage");
    box->setValue(-70);
    panel->updateHoldingVoltage(true);
    EXPECT_EQ(acquisition.calls, (std::vector<std::string>{"pause", "resume"}));
    // One programming for each selected output; the one between them is neither sent nor changed.
    ASSERT_EQ(library.programmed.size(), 2u);
    EXPECT_EQ(library.programmed[1].index, 2);
    // The box is in mV, the library and the settings in volts: -70 becomes -0.07.
    EXPECT_NEAR(library.holds[0].second, -0.07, 1e-12);
    EXPECT_NEAR(panel->stimulusSettings()[2].holding_level, -0.07, 1e-12);
    EXPECT_DOUBLE_EQ(panel->stimulusSettings()[1].holding_level, 0);
    // Relative to hold: every value rides 70 mV lower.
    EXPECT_NEAR(library.programmed[0].segments[1].value, 0.02 - 0.07, 1e-12);
    EXPECT_EQ(child<QLabel>(*panel, "label_HoldingVoltage")->text(), "-70 mV");

    // Flips the sign in the box and sends the new level right away, with no separate update call.
    panel->invertHoldingVoltage();
    EXPECT_DOUBLE_EQ(box->value(), 70);
    EXPECT_NEAR(library.holds.back().second, 0.07, 1e-12);
}

// The holding level and the device's slew labels as shown: one blank before
// the prefixed unit, the micro sign for micro, whatever the board's step.
TEST_F(PanelFixture, HoldingLevelAndSlewLabelsShowABlankBeforeTheUnit) {
    const struct {
        double lsb;
        const wchar_t* units;
        const char *at_zero, *box, *label;
    } cases[] = {
        {0.0001, L"V", "0.000 mV", "-70.000 mV", "-70 mV"},
        {1e-7, L"V", "0.000 \u00b5V", "-70.000 \u00b5V", "-70 \u00b5V"},
        {1e-8, L"A", "0.000 \u00b5A", "-70.000 \u00b5A", "-70 \u00b5A"},
        {1e-13, L"A", "0.000 pA", "-70.000 pA", "-70 pA"},
        {0.01, L"V", "0.000 V", "-70.000 V", "-70 V"},
    };
    // Raw device labels, some with a leading blank, all with a plain u and no blank before the
    // unit; the shown text corrects all three.
    library.slew_labels = {L" 0.01uF", L" 0.33uF", L"10.00uF", L"10.33uF"};
    // Has to match the number of labels above, or the recording library would repeat some.
    amp.props_ex.slew_count = 4;
    // Wide enough for -70 V in the last case; narrower limits would clamp the box.
    amp.props.stimulus_value_min = -1e3;
    amp.props.stimulus_value_max = 1e3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        amp.props.stimulus_value_lsb = c.lsb;
        std::wcsncpy(amp.props_ex.stimulus_units, c.units, PELMORA_TEXT_SIZE - 1);
        // A new panel for each case, so that unit and suffix are derived again from the changed
        // properties.
        auto panel = bound();
        auto* box = child<QDoubleSpinBox>(*panel, "SpinBox_SetVoltage");
        EXPECT_EQ(box->text(), QString::fromUtf8(c.at_zero));
        box->setValue(-70);
        panel->updateHoldingVoltage();
        EXPECT_EQ(box->text(), QString::fromUtf8(c.box));
        EXPECT_EQ(child<QLabel>(*panel, "label_HoldingVoltage")->text(), QString::fromUtf8(c.label));
        auto* slew = child<QComboBox>(*panel, "comboBox_Slew");
        QStringList items;
        for (int i = 0; i < slew->count(); ++i) items << slew->itemText(i);
        EXPECT_EQ(items, (QStringList{QString::fromUtf8("0.01 \u00b5F"), QString::fromUtf8("0.33 \u00b5F"),
                                      QString::fromUtf8("10.00 \u00b5F"), QString::fromUtf8("10.33 \u00b5F")}));
    }
}

TEST_F(PanelFixture, RelativeOffSendsTheRenderedValues) {
    auto panel = bound();
    selectRows(*panel, {1});
    child<QDoubleSpinBox>(*panel, "SpinBox_SetVoltage")->setValue(-70);
    panel->updateHoldingVoltage();
    // The holding level is now -0.07 V on output 1. Clearing here leaves only what the click
    // sends.
    library.programmed.clear();
    panel->show();
    child<QCheckBox>(*panel, "checkBox_StimulusRelative")->click();
    ASSERT_EQ(library.programmed.size(), 1u);
    // The file's own level, without the -0.07 added while the box was checked.
    EXPECT_NEAR(library.programmed[0].segments[1].value, 0.02, 1e-12);
    EXPECT_FALSE(panel->stimulusSettings()[1].relative_to_hold);
}

TEST_F(PanelFixture, SlewOverrideAndSteering) {
    amp.props_ex.slew_count = 3;
    amp.props_ex.supports_stimulus_steer = true;
    amp.props_ex.reserved_a = 0;
    amp.props_ex.reserved_b = 7;
    amp.props_ex.reserved_c = 1;
    auto panel = bound();
    auto* slew = child<QComboBox>(*panel, "comboBox_Slew");
    ASSERT_EQ(slew->count(), 3);
    EXPECT_EQ(slew->itemText(2), "fast");
    selectRows(*panel, {0});
    panel->show();
    child<QCheckBox>(*panel, "checkBox_SlewOverride")->click();
    // Clicking the override box programs as well, so its call is dropped before the slew is
    // chosen.
    library.programmed.clear();
    slew->setCurrentIndex(2);
    ASSERT_EQ(library.programmed.size(), 1u);
    // The override replaces the slew of every segment in the stimulus, not just the first.
    for (const auto& s : library.programmed[0].segments) EXPECT_EQ(s.slew, 2);
    child<QCheckBox>(*panel, "checkBox_SlewOverride")->click();
    // With the override off, the slew stored in the file's elements, 0, comes back.
    for (const auto& s : library.programmed.back().segments) EXPECT_EQ(s.slew, 0);

    selectRows(*panel, {1, 2});
    child<QSpinBox>(*panel, "spinBox_Steer")->setValue(3);
    ASSERT_EQ(library.steers.size(), 2u);
    // The box counts from 1 and the library from 0, so 3 is sent as 2. Each selected output gets
    // its own call, and the value is passed on even while steering is off.
    EXPECT_EQ(library.steers[0], (std::tuple<int, int, bool>{1, 2, false}));
    child<QCheckBox>(*panel, "checkBox_Steer")->click();
    // The last call is for output 2: the click resends the same value, now enabled, to both
    // selected rows.
    EXPECT_EQ(library.steers.back(), (std::tuple<int, int, bool>{2, 2, true}));
}

// The file holds two elements and a delay of 500 ms. Outside a step scan it is sent as two
// segments; within one, the delay is added as a third and the delta and marker signals are sent.
TEST_F(PanelFixture, StepScanAddsTheDelayAndReportsDeltas) {
    fs::create_directories(stimuli);
    Stimulus s;
    s.delta_count = 4;
    s.delta_delay_state = true;
    s.delta_delay_value = 500;
    s.markers = {0.1, 0.2};
    flat_element f;
    s.appendElement(f);
    delta_y_element d;
    s.appendElement(d);
    writeStimulus("scan.vcmd", s);
    auto panel = bound();
    auto* files = child<QComboBox>(*panel, "ComboBox_Stimuli");
    // findText gives -1 for a missing entry, which the assertion below rules out before it is used
    // as an index.
    const int scan = files->findText("scan.vcmd");
    ASSERT_GE(scan, 0);
    // Both spies are in place before the file is selected, so they would also catch signals sent
    // too early.
    QSignalSpy deltas(panel.get(), &MultiStimulus::updateDeltaInfo);
    QSignalSpy markers(panel.get(), &MultiStimulus::updateMarkerInfo);
    selectRows(*panel, {0});
    files->setCurrentIndex(scan);
    EXPECT_EQ(deltas.count(), 0);  // outside the step scan
    EXPECT_EQ(library.programmed.back().segments.size(), 2u);

    panel->setStepScanState(true);
    panel->programStimulus(0, true);
    ASSERT_EQ(deltas.count(), 1);
    const auto& programmed = library.programmed.back();
    ASSERT_EQ(programmed.segments.size(), 3u);
    EXPECT_EQ(programmed.segments[2].type, 0);
    // 500 ms in the file, 0.5 s for the library.
    EXPECT_NEAR(programmed.segments[2].duration, 0.5, 1e-12);
    // Index of the only element with a delta, the second one.
    EXPECT_EQ(deltas[0][0].value<std::vector<int>>(), std::vector<int>{1});
    // As long as the programmed list, added delay included: three entries for two elements.
    EXPECT_EQ(deltas[0][3].value<std::vector<double>>().size(), 3u);
    EXPECT_EQ(deltas[0][4].toInt(), 4);
    // Counted since before the selection, so programming outside the step scan sent no markers
    // either.
    ASSERT_EQ(markers.count(), 1);
    EXPECT_EQ(markers[0][0].value<std::vector<double>>(), (std::vector<double>{0.1, 0.2}));
}

TEST_F(PanelFixture, DomainHintOnlyOutsideContinuousAcquisition) {
    auto panel = bound();
    QSignalSpy hints(panel.get(), &MultiStimulus::domainHint);
    panel->programStimulus(0, false);
    ASSERT_EQ(hints.count(), 1);
    // Samples times sample period: 4000 * 25 microseconds is 0.1 s.
    EXPECT_DOUBLE_EQ(hints[0][1].toDouble(), 4000 * 0.000025);
    acquisition.continuous = true;
    panel->programStimulus(0, false);
    // Still the one from before: the second programming, in continuous acquisition, added none.
    EXPECT_EQ(hints.count(), 1);
}

TEST_F(PanelFixture, DeletedFileIsReportedAndNothingIsSent) {
    auto panel = bound();
    // The file goes after binding, so the panel still has its name but finds nothing to read.
    fs::remove(stimuli / "example.vcmd");
    library.programmed.clear();
    panel->programStimulus(1, true);
    EXPECT_TRUE(library.programmed.empty());
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Error");
    panel->programStimulus(-1, true);  // out of range: nothing
    // With three outputs the valid indexes are 0 to 2, so 3 is the first one past the end.
    panel->programStimulus(3, true);
    EXPECT_TRUE(library.programmed.empty());
}

TEST_F(PanelFixture, AsynchronousStartStopAndUseStimulus) {
    auto panel = bound();
    selectRows(*panel, {0, 2});
    panel->show();
    QTest::mouseClick(child<QPushButton>(*panel, "pushButton_Start"), Qt::LeftButton);
    ASSERT_EQ(library.starts.size(), 1u);
    // The selected rows go out together in one call, so the outputs can start as a group.
    EXPECT_EQ(library.starts[0], (std::vector<int>{0, 2}));
    QTest::mouseClick(child<QPushButton>(*panel, "pushButton_Stop"), Qt::LeftButton);
    EXPECT_EQ(library.stops.size(), 2u);
    panel->startStimulus(-1);
    // -1 stands for every output, whatever is selected.
    EXPECT_EQ(library.starts.back(), (std::vector<int>{0, 1, 2}));
    child<QCheckBox>(*panel, "checkBox_UseStimulus")->click();
    EXPECT_FALSE(acquisition.start_stimuli);
    // Outputs 0 and 2 are still selected and change; output 1 keeps its setting.
    EXPECT_FALSE(panel->stimulusSettings()[0].use_stimulus);
    EXPECT_TRUE(panel->stimulusSettings()[1].use_stimulus);

    // Without a valid amplifier nothing reaches the library.
    amp.valid = false;
    // The amplifier is not bound again after the flag changed, so the panel has to look at it when
    // the call is made.
    const std::size_t starts = library.starts.size();
    panel->startStimulus(0);
    panel->stopStimulus(-1);
    EXPECT_EQ(library.starts.size(), starts);
}

TEST_F(PanelFixture, EditorSelectionGoesToTheSelectedRows) {
    fs::create_directories(stimuli);
    // One and three elements, so the number of programmed segments tells which file was sent.
    Stimulus one, three;
    one.appendElement(flat_element{});
    for (int i = 0; i < 3; ++i) three.appendElement(flat_element{});
    writeStimulus("one.vcmd", one);
    writeStimulus("three.vcmd", three);
    auto panel = bound();
    // Whichever file the panel took first; chosen is the other one, so the test does not depend on
    // the order of the listing.
    const std::string initial = panel->stimulusSettings()[0].file_name;
    const QString chosen = initial == "one.vcmd" ? "three.vcmd" : "one.vcmd";
    selectRows(*panel, {1});
    // Another file highlighted, then the editor left by Escape or its
    // window's close: the stimuli stay as they were.
    enum class Way { Escape, Close };
    for (const Way way : {Way::Escape, Way::Close}) {
        SCOPED_TRACE(way == Way::Escape ? "Escape" : "close");
        // Stands in for the modal loop: the panel calls it with the editor it built, and
        // openVcmdEditor returns once it is done.
        panel->run_editor = [&](StimulusEditor& editor) {
            editor.show();
            auto* list = editor.findChild<QListWidget*>("listWidget_Stimuli");
            list->setCurrentItem(list->findItems(chosen, Qt::MatchExactly).front());
            if (way == Way::Escape)
                QTest::keyClick(&editor, Qt::Key_Escape);
            else
                editor.close();
            EXPECT_FALSE(editor.isVisible());
        };
        panel->openVcmdEditor();
        // Compared for the selected row and for another, so a highlighted file may not leak into
        // either.
        EXPECT_EQ(panel->stimulusSettings()[1].file_name, initial);
        EXPECT_EQ(panel->stimulusSettings()[0].file_name, initial);
        EXPECT_EQ(child<QComboBox>(*panel, "ComboBox_Stimuli")->currentText().toStdString(), initial);
    }

    // Done takes the highlighted file.
    library.programmed.clear();
    panel->run_editor = [&](StimulusEditor& editor) {
        EXPECT_TRUE(editor.isModal() || editor.windowModality() != Qt::NonModal);
        auto* list = editor.findChild<QListWidget*>("listWidget_Stimuli");
        list->setCurrentItem(list->findItems(chosen, Qt::MatchExactly).front());
        editor.findChild<QPushButton*>("pushButton_Done")->click();
    };
    panel->openVcmdEditor();
    EXPECT_EQ(panel->stimulusSettings()[1].file_name, chosen.toStdString());
    // The choice goes only to the selected row, though all three outputs are programmed again.
    EXPECT_EQ(panel->stimulusSettings()[0].file_name, initial);
    ASSERT_EQ(library.programmed.size(), 3u);  // every output again
    EXPECT_EQ(library.programmed[1].segments.size(), chosen == "one.vcmd" ? 1u : 3u);
    EXPECT_EQ(child<QComboBox>(*panel, "ComboBox_Stimuli")->currentText(), chosen);
}

TEST_F(PanelFixture, UnboundPanelDoesNothing) {
    // Given settings and a library but no amplifier. Every call must return quietly, a null
    // amplifier included.
    MultiStimulus panel(nullptr, settings.get());
    panel.setLibrary(&library);
    panel.startStimulus(-1);
    panel.programStimulus(0, true);
    panel.updateHoldingVoltage();
    panel.setAmp(nullptr);
    EXPECT_TRUE(library.programmed.empty());
    EXPECT_TRUE(library.starts.empty());
    // The folder and its example are made on binding, so merely building a panel leaves the disk
    // alone.
    EXPECT_FALSE(fs::exists(stimuli));
}

}  // namespace

namespace {

TEST_F(PanelFixture, FileNamesKeepTheirFileSystemSpelling) {
    fs::create_directories(stimuli);
    // Names with bytes beyond ASCII next to a plain one. They must survive the way from folder to
    // selector, to settings and back to opening the file.
    const std::vector<std::string> names = {"plain.vcmd", "caf\xC3\xA9.vcmd", "\xE6\x97\xA5\xE6\x9C\xAC.vcmd"};
    flat_element f;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Stimulus s;
        // The file at index i gets i + 1 elements, so the segment count proves that the right file
        // was opened.
        for (std::size_t k = 0; k <= i; ++k) s.appendElement(f);
        writeStimulus(names[i], s);
    }
    auto panel = bound();
    auto* files = child<QComboBox>(*panel, "ComboBox_Stimuli");
    auto* list = child<QListWidget>(*panel, "listWidget_Stimuli");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const QString name = QString::fromStdString(names[i]);
        SCOPED_TRACE(names[i]);
        const int entry = files->findText(name);
        ASSERT_GE(entry, 0);
        selectRows(*panel, {1});
        prompts.shown.clear();
        library.programmed.clear();
        files->setCurrentIndex(entry);
        // A name changed on the way would fail to open and raise a prompt; its text is added to
        // the failure message.
        EXPECT_TRUE(prompts.shown.empty()) << (prompts.shown.empty() ? "" : prompts.shown[0].text.toStdString());
        ASSERT_EQ(library.programmed.size(), 1u);
        EXPECT_EQ(library.programmed[0].segments.size(), i + 1);
        EXPECT_EQ(panel->stimulusSettings()[1].file_name, names[i]);
        // Padded to two places even with only three outputs.
        EXPECT_EQ(list->item(1)->text(), " 2: " + name);
        // Selecting the output again shows its file in the selector.
        selectRows(*panel, {0});
        selectRows(*panel, {1});
        EXPECT_EQ(files->currentIndex(), entry);
    }
}

}  // namespace

namespace {

// The editor opens on the file in use and Done without a choice keeps it,
// also when the folder lists otherwise than the selector (a file gone since
// the selector was filled shifts the rows after it).
TEST_F(PanelFixture, EditorOpensOnTheFileInUseByName) {
    fs::create_directories(stimuli);
    for (const char* name : {"a.vcmd", "b.vcmd", "c.vcmd"}) {
        Stimulus s;
        s.appendElement(flat_element{});
        writeStimulus(name, s);
    }
    auto panel = bound();
    auto* files = child<QComboBox>(*panel, "ComboBox_Stimuli");
    ASSERT_EQ(files->count(), 3);
    selectRows(*panel, {0});
    files->setCurrentIndex(2);
    const QString in_use = files->currentText();
    ASSERT_EQ(panel->stimulusSettings()[0].file_name, in_use.toStdString());
    // Removed after the selector was filled: the file in use is still entry 2 there, but only the
    // second of two in the folder. Opening the editor by row number would miss it.
    fs::remove(stimuli / files->itemText(0).toStdString());

    QString highlighted;
    panel->run_editor = [&](StimulusEditor& editor) {
        const QListWidgetItem* item = editor.findChild<QListWidget*>("listWidget_Stimuli")->currentItem();
        // The text is copied here because the editor is only handed over for the length of the
        // call; no current item gives an empty string, which fails the comparison below.
        highlighted = item ? item->text() : QString();
    };
    panel->openVcmdEditor();
    EXPECT_EQ(highlighted, in_use);
    EXPECT_EQ(panel->stimulusSettings()[0].file_name, in_use.toStdString());
    // The selector must still name the same file, even if its entries have moved up by one.
    EXPECT_EQ(files->currentText(), in_use);
}

}  // namespace

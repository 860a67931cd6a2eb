// The main window's start: two boards chosen as a pair; a board whose first
// calibration fails.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "acq_test_support.h"
#include "acquisition/amp_interface.h"
#include "lab_test_support.h"
#include "panel_test_support.h"
#include "pelmora_amp.h"
#include "protocols/protocol.h"
#include "shell/library_errors.h"
#include "shell/mainwindow2.h"

namespace {

// A home that the program has set up before: its folders and protocol.
void prepare_home(const IsolatedDirs& dirs) {
    const std::filesystem::path user = dirs.home / "PelmoraLab";
    std::filesystem::create_directories(user / "captures");
    std::filesystem::create_directories(user / "protocols");
    ASSERT_EQ(Protocol().save((user / "protocols" / "default.vspx").string()), "");
}

// The boxes about the library's failures: a calibration's and the error queue's.
std::vector<PromptRecord> failure_boxes(const RecordingPrompts& prompts) {
    std::vector<PromptRecord> boxes;
    for (const auto& p : prompts.shown)
        if (p.title == "Amplifier Calibration" || p.title == "Error") boxes.push_back(p);
    return boxes;
}

// The one box of a calibration that an open pipette fails: the library's code
// and its cause (the configuration and gain, the input beyond the gain's range).
void expect_calibration_failure_box(const PromptRecord& box) {
    EXPECT_EQ(box.title, "Amplifier Calibration");
    EXPECT_EQ(box.icon, Prompts::Icon::Warning);
    // The program counts channels, configurations and gains from 1.
    for (const char* part : {"(error 13)", "Could not calibrate the scales of configuration 1", "at gain 4",
                             "channel 1 shows no step response", "beyond the gain's range"})
        EXPECT_TRUE(box.text.contains(part)) << part << " in " << box.text.toStdString();
    for (const char* index : {"channel 0", "index", "configuration 0", "gain 3"})
        EXPECT_FALSE(box.text.contains(index)) << box.text.toStdString();
}

// Two boards chosen at the start become a pair whose calibration is read from
// both units' own files: no calibration runs (the marked offsets are in use,
// the files stay as they were) and no box is shown.
TEST(SimulatedAmplifierWindow, PairWithBothCalibrationFilesStartsWithoutCalibrating) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "boards.txt",
                    "fpga serial=KP16000001 type=3 flags=1\nfpga serial=KP16000002 type=3 flags=1\n");
    const std::filesystem::path files[] = {dirs.work / "yac_KP16000001", dirs.work / "yac_KP16000002"};
    const int marks[] = {1111, 2222};
    for (int device : {0, 1}) {
        OpenedAmp unit(device);
        ASSERT_EQ(pelmora_calibrate_save(unit.handle, ".", nullptr), 0);
        poke_offset(files[device], unit.handle, 0, marks[device]);
    }
    const std::string contents[] = {read_text(files[0]), read_text(files[1])};
    prepare_home(dirs);

    // The start asks which amplifiers to open: both.
    std::function<void()> choose = [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        auto* list = dialog ? dialog->findChild<QListWidget*>("listWidget_Amplifiers") : nullptr;
        if (!list) {
            QTimer::singleShot(10, choose);
            return;
        }
        for (int row = 0; row < list->count(); ++row) list->item(row)->setSelected(true);
        dialog->findChild<QPushButton*>("pushButton_Ok")->click();
    };
    QTimer::singleShot(0, choose);
    MainWindow2 window(nullptr, 0, nullptr);
    window.showLibraryErrors();
    for (const auto& p : prompts.shown) ADD_FAILURE() << p.title.toStdString() << ": " << p.text.toStdString();

    AmpInterface* pair = window.currentAmp();
    ASSERT_TRUE(pair->valid);
    ASSERT_EQ(pair->hw_props.nchans, 32);
    for (int unit : {0, 1}) {
        int offset = 0;
        EXPECT_EQ(pelmora_auto_calibrate_get(pair->getHandle(), 16 * unit, &offset), 0);
        EXPECT_EQ(offset, marks[unit]);
        EXPECT_EQ(read_text(files[unit]), contents[unit]);
    }
}

// The first start of a board with an open pipette on its inputs: the full
// calibration fails (its probes saturate). Nothing is saved, so the next start
// calibrates again; the user is told with the library's message, and the board
// goes on with its nominal scales.
TEST(SimulatedAmplifierWindow, AFirstCalibrationThatFailsIsReportedAndNotSaved) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "board.txt", "fpga serial=KP000777 type=3 flags=1 cell=open\n");
    prepare_home(dirs);
    take_library_errors();  // an earlier test's
    {
        MainWindow2 window(nullptr, 0, nullptr);
        AmpInterface* amp = window.currentAmp();
        ASSERT_TRUE(amp->valid);
        EXPECT_FALSE(std::filesystem::exists(dirs.work / "yac_KP000777"));
        // One box, with what could not be calibrated and why.
        window.showLibraryErrors();
        const auto boxes = failure_boxes(prompts);
        ASSERT_EQ(boxes.size(), 1u);
        expect_calibration_failure_box(boxes[0]);
        EXPECT_TRUE(boxes[0].text.contains("next start")) << boxes[0].text.toStdString();
        // Each channel reads with the scale it has with the stored scales switched off.
        const int h = amp->getHandle();
        for (int ch = 0; ch < amp->hw_props.nchans; ++ch) {
            double in_force = 0.0, nominal = -1.0;
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &in_force), 0);
            ASSERT_EQ(pelmora_auto_scale_enable(h, false), 0);
            ASSERT_EQ(pelmora_acquire_i2d_scale(h, ch, &nominal), 0);
            ASSERT_EQ(pelmora_auto_scale_enable(h, true), 0);
            EXPECT_EQ(in_force, nominal) << "channel " << ch;
        }
    }
    use_sim_config(nullptr);
}

// A calibration file that holds none (every value 0, as a failed first
// calibration used to save) is no calibration: the start calibrates as a
// first start does, saves it, and shows no box.
TEST(SimulatedAmplifierWindow, AFileThatHoldsNoCalibrationIsCalibratedAsAtAFirstStart) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "board.txt", "fpga serial=KP000777 type=3 flags=1\n");
    prepare_home(dirs);
    take_library_errors();  // an earlier test's
    const std::filesystem::path file = dirs.work / "yac_KP000777";
    {
        OpenedAmp amp;
        ASSERT_EQ(pelmora_calibrate_save(amp.handle, ".", nullptr), 0);
    }
    const std::string blank = read_text(file);
    ASSERT_EQ(blank, std::string(blank.size(), '\0'));
    {
        MainWindow2 window(nullptr, 0, nullptr);
        window.showLibraryErrors();
        for (const auto& p : failure_boxes(prompts))
            ADD_FAILURE() << p.title.toStdString() << ": " << p.text.toStdString();
        AmpInterface* amp = window.currentAmp();
        ASSERT_TRUE(amp->valid);
        bool offsets = false, scales = false;
        EXPECT_EQ(pelmora_auto_calibrate_enable_get(amp->getHandle(), &offsets), 0);
        EXPECT_EQ(pelmora_auto_scale_enable_get(amp->getHandle(), &scales), 0);
        EXPECT_TRUE(offsets);
        EXPECT_TRUE(scales);
        EXPECT_NE(read_text(file), blank);
    }
    use_sim_config(nullptr);
}

// Calibrate Current Configuration over a calibration in use, an open pipette on
// the inputs: the offsets measure, the scales fail. One box tells why; the
// offsets measured give way to the calibration in use, which stays in force
// with its switches, and nothing is saved.
TEST(SimulatedAmplifierWindow, AFailedCurrentConfigurationCalibrationKeepsTheOneInUse) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_sim_devices(dirs.work / "board.txt", "fpga serial=KP000777 type=3 flags=1 cell=open\n");
    prepare_home(dirs);
    take_library_errors();  // an earlier test's
    const std::filesystem::path file = dirs.work / "yac_KP000777";
    const int marks[] = {-1234, 567};
    {
        OpenedAmp amp;
        ASSERT_EQ(pelmora_calibrate_save(amp.handle, ".", nullptr), 0);
        for (int ch : {0, 1}) poke_offset(file, amp.handle, ch, marks[ch]);
    }
    const std::string in_use = read_text(file);
    {
        MainWindow2 window(nullptr, 0, nullptr);
        AmpInterface* amp = window.currentAmp();
        ASSERT_TRUE(amp->valid);
        const int h = amp->getHandle();
        window.showLibraryErrors();
        ASSERT_TRUE(failure_boxes(prompts).empty()) << failure_boxes(prompts)[0].text.toStdString();

        window.findChild<QAction*>("actionCalibrate_Current_Configuration")->trigger();
        window.showLibraryErrors();
        const auto boxes = failure_boxes(prompts);
        EXPECT_EQ(boxes.size(), 1u);
        ASSERT_FALSE(boxes.empty());
        expect_calibration_failure_box(boxes.back());
        // The file loaded at the start is back in force.
        EXPECT_TRUE(boxes.back().text.contains("Its calibration tables are back as they were"))
            << boxes.back().text.toStdString();
        EXPECT_EQ(library_error_count(), 0u);

        for (int ch : {0, 1}) {
            int offset = 0;
            EXPECT_EQ(pelmora_auto_calibrate_get(h, ch, &offset), 0);
            EXPECT_EQ(offset, marks[ch]) << "channel " << ch;
        }
        bool offsets = false, scales = false;
        EXPECT_EQ(pelmora_auto_calibrate_enable_get(h, &offsets), 0);
        EXPECT_EQ(pelmora_auto_scale_enable_get(h, &scales), 0);
        EXPECT_TRUE(offsets);
        EXPECT_TRUE(scales);
        EXPECT_TRUE(read_text(file) == in_use) << "the calibration file changed";
        ASSERT_EQ(pelmora_calibrate_save(h, ".", "after.cal"), 0);
        EXPECT_TRUE(read_text(dirs.work / "after.cal") == in_use) << "the stored tables changed";
    }
    use_sim_config(nullptr);
}

}  // namespace

// Every calibration writes its lab-book line: what was calibrated on which
// amplifier, and whether it succeeded (with the library's code and cause when
// not). Boards: the default board calibrates; an open pipette fails the
// scales. The line comes from the window's command whatever the run state, so
// runs are no axis here.
TEST(SimulatedAmplifierWindow, ACalibrationWritesWhatItCalibratedToTheLabBook) {
    const struct {
        const char* name;
        const char* devices;  // nullptr: the default board
        const char* action;
        std::vector<std::string> parts;
    } cases[] = {
        {"current configuration", nullptr, "actionCalibrate_Current_Configuration",
         {"Calibration of the current configuration of ", ": calibrated and saved."}},
        {"every configuration", nullptr, "actionCalibrate_All_Configurations",
         {"Calibration of every configuration of ", ": calibrated and saved."}},
        {"open pipette", "fpga serial=KP000777 type=3 flags=1 cell=open\n", "actionCalibrate_Current_Configuration",
         {"Calibration of the current configuration of ", "KP000777", ": failed (error 13): ",
          "Could not calibrate the scales", "Nothing was saved."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedDirs dirs;
        RecordingPrompts prompts;
        if (c.devices)
            use_sim_devices(dirs.work / "board.txt", c.devices);
        else
            use_sim_config(nullptr);
        prepare_home(dirs);
        take_library_errors();
        {
            MainWindow2 window(nullptr, 0, nullptr);
            ASSERT_TRUE(window.currentAmp()->valid);
            window.showLibraryErrors();
            const std::size_t before = window.labBookLines().size();
            window.findChild<QAction*>(c.action)->trigger();
            window.showLibraryErrors();
            ASSERT_EQ(window.labBookLines().size(), before + 1);
            const std::string& line = window.labBookLines().back();
            for (const std::string& part : c.parts)
                EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
        }
        use_sim_config(nullptr);
    }
}

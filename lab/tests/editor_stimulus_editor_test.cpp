/*
 * Drives the stimulus editor as a user would, through its list, spin boxes, buttons and preview,
 * and checks the results in its rows, markers, prompts and files. Most tests write stimulus files
 * into a temporary user directory, open an editor on them, make an edit and then read the files
 * back. Dialogs are answered from a prepared queue in prompts and recorded there, so both the
 * answers and the recorded list have to be set up before the action that asks. Element durations
 * and delays are given in milliseconds, while markers and total durations are in seconds.
 */
#include <gtest/gtest.h>

#include <QComboBox>

#include <QAbstractAnimation>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <functional>
#include <map>

#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "protocols/amp_properties.h"
#include "protocols/stimulus_editor.h"
#include "protocols/stimulus_element_row.h"
#include "protocols/stimulus_graph.h"
#include "shell/program_settings.h"
#include "shipped_stimuli.h"

namespace {

namespace fs = std::filesystem;

// Shared ground for the editor tests. The editors receive pointers to settings and amp; as locals
// of a test they are destroyed before these members. dirs is declared first and so outlives the
// settings.
class EditorFixture : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    std::unique_ptr<ProgramSettings> settings;
    AmpProperties amp = AmpProperties::fallback();
    fs::path stimuli;

    // The user directory has to be set before an editor is built, since the editor lists the files
    // of its stimuli folder. Prompts recorded during the setup are dropped so that tests count
    // only their own.
    void SetUp() override {
        settings = std::make_unique<ProgramSettings>();
        const fs::path user = dirs.home / "user";
        settings->setCustomUserDirectory(true, user.string());
        stimuli = user / "stimuli";
        fs::create_directories(stimuli);
        prompts.shown.clear();
    }

    // A sweep of 100 ms flat and 400 ms delta level, 0.5 s in all. Marker checks in the tests
    // below rely on this length, and element counts on the two elements.
    static Stimulus sample(int delta_count, std::vector<double> markers = {}) {
        Stimulus s;
        s.delta_count = delta_count;
        s.markers = std::move(markers);
        flat_element f;
        f.amplitude = 10;
        f.duration = 100;
        s.appendElement(f);
        delta_y_element d;
        d.duration = 400;
        s.appendElement(d);
        return s;
    }
    // A failed assertion here ends only this helper, not the test that called it, though the test
    // is still marked as failed.
    void writeFile(const std::string& name, const Stimulus& s) { ASSERT_TRUE(s.saveToFile((stimuli / name).string())); }

    // setAmp comes after construction and decides which kind of file the editor lists, so each
    // test gets a list that fits the current amp.
    std::unique_ptr<StimulusEditor> editor() {
        auto e = std::make_unique<StimulusEditor>(nullptr, settings.get());
        e->setAmp(&amp);
        return e;
    }
    template <class T>
    static T* child(StimulusEditor& e, const char* name) {
        return e.findChild<T*>(name);
    }
    // Sorted, so that comparisons do not depend on the order of the list.
    static QStringList entries(StimulusEditor& e) {
        QStringList out;
        auto* list = child<QListWidget>(e, "listWidget_Stimuli");
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        out.sort();
        return out;
    }
    // Read in row order, which shows whether the labels were renumbered after an insert or a
    // removal.
    static QStringList indexLabels(StimulusEditor& e) {
        QStringList out;
        for (StimulusElement* r : e.elementRows()) out << r->findChild<QLabel*>("label_Index")->text();
        return out;
    }
    // The cast is unchecked: it holds only while the preview is created as a RecordedPreviewGraph.
    RecordedPreviewGraph& graph(StimulusEditor& e) { return static_cast<RecordedPreviewGraph&>(*e.previewGraph()); }
};

TEST_F(EditorFixture, FileKindFollowsTheAmplifier) {
    writeFile("a.vcmd", sample(1));
    writeFile("b.icmd", sample(1));
    // The kind is taken from the end of the name, so this file shows up for neither amplifier
    // setting.
    writeFile("c.ICMD.txt", sample(1));
    auto e = editor();
    EXPECT_EQ(entries(*e), QStringList{"a.vcmd"});
    amp.props.supports_icmd = true;
    // setAmp is called again after the property changes, and the list then switches to the other
    // kind.
    e->setAmp(&amp);
    EXPECT_EQ(entries(*e), QStringList{"b.icmd"});

    // Copy: the kind's filter; a missing extension is added, a capitalised one kept.
    prompts.file_answer = QString::fromStdString((stimuli / "copy").string());
    e->saveAsPressed();
    EXPECT_EQ(prompts.shown.back().title, "Save Stimulus As...");
    EXPECT_TRUE(fs::exists(stimuli / "copy.icmd"));
    prompts.file_answer = QString::fromStdString((stimuli / "UP.ICMD").string());
    e->saveAsPressed();
    EXPECT_TRUE(fs::exists(stimuli / "UP.ICMD"));
    EXPECT_FALSE(fs::exists(stimuli / "UP.ICMD.icmd"));
}

TEST_F(EditorFixture, SelectingAFileLoadsItAndAMissingFolderListsNothing) {
    writeFile("one.vcmd", sample(3));
    auto e = editor();
    auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
    list->setCurrentRow(0);
    ASSERT_EQ(e->elementRows().size(), 2u);
    EXPECT_EQ(child<QSpinBox>(*e, "spinBox_DeltaCount")->value(), 3);
    EXPECT_EQ(e->getMarkers(), (std::vector<double>{0, 0.001}));
    EXPECT_FALSE(e->isModified());
    EXPECT_FALSE(child<QPushButton>(*e, "pushButton_Save")->isEnabled());
    // 100 ms + 400 ms, reported in seconds.
    EXPECT_NEAR(e->totalDuration(), 0.5, 1e-6);

    // Refreshing with the folder gone has to give an empty list and must not create the folder
    // again.
    fs::remove_all(stimuli);
    e->refreshFileList();
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(fs::exists(stimuli));
}

TEST_F(EditorFixture, UnreadableFileShowsTheReaderErrorAndKeepsTheRows) {
    writeFile("good.vcmd", sample(1));
    write_text(stimuli / "bad.vcmd", "garbage\n");
    auto e = editor();
    auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
    // Items are looked up by name because the row of a file depends on the list's order.
    list->setCurrentItem(list->findItems("good.vcmd", Qt::MatchExactly).front());
    ASSERT_EQ(e->elementRows().size(), 2u);
    list->setCurrentItem(list->findItems("bad.vcmd", Qt::MatchExactly).front());
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Error");
    EXPECT_FALSE(prompts.shown.back().text.isEmpty());
    // The two rows still belong to good.vcmd: a failed read replaces nothing.
    EXPECT_EQ(e->elementRows().size(), 2u);
}

TEST_F(EditorFixture, MarkerPairsThatCannotBeSavedAreRefused) {
    writeFile("m.vcmd", sample(1));
    struct Case {
        std::vector<double> markers;
        QString text;
    };
    // The sweep is 0.5 s long. The first pair spans nothing, the second starts before 0 and the
    // third ends at 0.7, past the end.
    const std::vector<Case> cases = {{{0.2, 0.2}, "Markers are equal.\nNo range defined."},
                                     {{-0.1, 0.2}, "Markers out of bounds."},
                                     {{0.1, 0.7}, "Markers out of bounds."}};
    for (const auto& c : cases) {
        auto e = editor();
        child<QListWidget>(*e, "listWidget_Stimuli")->setCurrentRow(0);
        const std::string before = read_text(stimuli / "m.vcmd");
        child<QSpinBox>(*e, "spinBox_RepeatCount")->setValue(5);  // an edit: Save enabled
        // Puts the pair in as given, without the limits that a drag on the preview meets, so that
        // the check on saving gets to see it.
        e->updateMarkerPositions(c.markers);
        prompts.shown.clear();
        e->savePressed();
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].title, "Error");
        EXPECT_EQ(prompts.shown[0].text, c.text);
        EXPECT_EQ(read_text(stimuli / "m.vcmd"), before);
        EXPECT_TRUE(child<QPushButton>(*e, "pushButton_Save")->isEnabled());
        EXPECT_TRUE(e->isModified());
        // Saving on close is refused the same way: the editor stays open with its edits.
        prompts.answers = {QMessageBox::Save};
        EXPECT_FALSE(e->close());
        // One refusal from the Save button, then the question on closing, then the second refusal
        // that the answer Save runs into.
        ASSERT_EQ(prompts.shown.size(), 3u);
        EXPECT_EQ(prompts.shown[1].title, "Unsaved Changes");
        EXPECT_EQ(prompts.shown[2].text, c.text);
        EXPECT_EQ(child<QSpinBox>(*e, "spinBox_RepeatCount")->value(), 5);
        EXPECT_EQ(read_text(stimuli / "m.vcmd"), before);
        // Discard skips the marker check, so it closes an editor whose pair cannot be saved.
        prompts.answers = {QMessageBox::Discard};
        EXPECT_TRUE(e->close());
    }
}

TEST_F(EditorFixture, RowsInsertAndRemoveWithTheirIndexLabels) {
    auto e = editor();
    e->show();
    for (int i = 0; i < 3; ++i) e->insertElement(i);
    // Inserting in the middle shifts the later rows, and their labels have to follow.
    e->insertElement(1);
    EXPECT_EQ(indexLabels(*e), (QStringList{"1", "2", "3", "4"}));
    StimulusElement* first = e->elementRows()[0];
    StimulusElement* second = e->elementRows()[1];
    // The row leaves the list only when its animation has ended. The second call arrives before
    // that and is dropped, which is why three of the four rows remain and not two.
    e->removeElementAnimated(0);
    e->removeElementAnimated(2);  // ignored: another removal runs
    // Waiting runs the event loop that the animation needs. The 30 s are an upper limit; the wait
    // ends as soon as the row is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return e->elementRows().size() == 3; }, 30000));
    EXPECT_EQ(e->elementRows()[0], second);
    // The first row may already be deleted, so only its address is compared and it must not be
    // dereferenced.
    EXPECT_NE(e->elementRows()[0], first);
    EXPECT_EQ(indexLabels(*e), (QStringList{"1", "2", "3"}));
    e->removeElementAnimated(-1);  // out of range: nothing
    e->removeElementAnimated(7);
    e->removeElement(9);
    EXPECT_EQ(e->elementRows().size(), 3u);
}

// A row settles wide enough for the labels of every element type: none is
// cut ("Amplitude (mV" in a row of the design's 110 pixels).
TEST_F(EditorFixture, EveryLabelOfARowFitsItsText) {
    auto e = editor();
    e->resize(1100, 700);
    e->show();
    e->insertElement(0);
    StimulusElement* row = e->elementRows()[0];
    // A row is measured only once none of its animations run; before that its width is still
    // changing.
    auto animating = [row] {
        for (auto* a : row->findChildren<QAbstractAnimation*>())
            if (a->state() == QAbstractAnimation::Running) return true;
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !animating(); }, 30000));
    auto* type = row->findChild<QComboBox*>("comboBox");
    for (int t = 0; t < type->count(); ++t) {
        type->setCurrentIndex(t);
        // Changing the type only posts a layout request. Delivering it here makes the widths below
        // those of the new type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (int i = 1; i <= 6; ++i) {
            auto* label = row->findChild<QLabel*>(QString("label%1").arg(i));
            // Which labels are in use depends on the type, and a hidden one has no width worth
            // checking.
            if (label->isHidden()) continue;
            EXPECT_GE(label->width(), label->sizeHint().width())
                << "type " << t << ": " << label->text().toStdString();
        }
    }
}

TEST_F(EditorFixture, StepScanDisplayPlacesAndClampsTheMarkerPair) {
    auto e = editor();
    Stimulus s;
    s.delta_count = 1;
    s.markers = {1.0};  // not a pair, one sweep: the editor holds no pair
    delta_y_element d;
    d.duration = 500;
    s.appendElement(d);
    e->loadStimulus(s);
    EXPECT_TRUE(e->getMarkers().empty());
    RecordedPreviewGraph& g = graph(*e);
    EXPECT_FALSE(g.step_scan);
    // Raising the count from one to four turns the step-scan display on. With no pair held, one is
    // placed at the middle of the 0.5 s sweep, 0.25, with the second marker 1 ms later.
    child<QSpinBox>(*e, "spinBox_DeltaCount")->setValue(4);
    EXPECT_TRUE(g.step_scan);
    EXPECT_TRUE(g.markers_shown);
    ASSERT_EQ(g.markers.size(), 2u);
    EXPECT_NEAR(g.markers[0], 0.25, 1e-7);
    EXPECT_NEAR(g.markers[1], 0.251, 1e-7);
    EXPECT_EQ(g.iterations, 4);
    // Two points for the single level times four sweeps gives 8; the range ends at 2, the points
    // of one sweep.
    EXPECT_DOUBLE_EQ(g.window_size, 2 * 1 * 4);
    EXPECT_EQ(g.range_last, 2);

    auto* note = child<QLabel>(*e, "label_MarkerNote");
    EXPECT_TRUE(note->isHidden());
    s.delta_count = 4;
    s.markers = {0.3, 0.7};
    e->loadStimulus(s);
    EXPECT_NEAR(e->getMarkers()[0], 0.3, 1e-9);
    // 0.7 lies past the 0.5 s sweep, so it goes to the middle plus a microsecond, while 0.3 stays
    // where it was.
    EXPECT_NEAR(e->getMarkers()[1], 0.250001, 1e-7);
    // A marker moved from past the sweep's end is not moved silently.
    EXPECT_FALSE(note->isHidden());
    EXPECT_TRUE(note->text().contains("marker at 700 ms")) << note->text().toStdString();
    EXPECT_TRUE(note->text().contains("sweep at 500 ms")) << note->text().toStdString();
    // In a window of the usual size its lines keep clear of the preview above them.
    e->resize(950, 690);
    e->show();
    // A few rounds of events let the new size and the wrapped note pass through the layout before
    // the geometry is read.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QWidget* preview = child<QWidget>(*e, "graph_Preview");
    // The note wraps, so the height it needs depends on the width it was given.
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    EXPECT_FALSE(note->geometry().intersects(preview->geometry()))
        << note->geometry().top() << " " << preview->geometry().bottom();
    e->hide();
    // Markers the user places, or a stimulus whose markers lie in its sweep, need no note.
    e->updateMarkerPositions({0.1, 0.2});
    EXPECT_TRUE(note->isHidden());
    // s still holds the marker at 0.7, so loading it again moves the marker again and brings the
    // note back.
    e->loadStimulus(s);
    EXPECT_FALSE(note->isHidden());
    s.markers = {0.1, 0.2};
    e->loadStimulus(s);
    EXPECT_TRUE(note->isHidden());

    // One sweep, or no delta level: plain drawing.
    s.delta_count = 1;
    // The delta element is still there; a single sweep is enough to leave the step-scan display.
    e->loadStimulus(s);
    EXPECT_FALSE(g.step_scan);
    EXPECT_FALSE(g.markers_shown);
}

TEST_F(EditorFixture, DelayBetweenSweepsInTheStepScan) {
    auto e = editor();
    // In the step scan the repeat count gives way to the option of a delay between sweeps.
    e->setStepScanState(true);
    e->setHoldingVoltage(-0.07);
    EXPECT_TRUE(child<QSpinBox>(*e, "spinBox_RepeatCount")->isHidden());
    EXPECT_FALSE(child<QCheckBox>(*e, "checkBox_delayBetweenSteps")->isHidden());
    Stimulus s = sample(2);
    e->loadStimulus(s);
    // Length and point count are taken before the delay is switched on, so the checks below
    // measure only what it adds.
    const float plain = e->totalDuration();
    const std::size_t points = e->valueStore().samples[0].size();
    e->show();
    QTest::mouseClick(child<QCheckBox>(*e, "checkBox_delayBetweenSteps"), Qt::LeftButton);
    // The delay starts at 1000 ms, which makes the sweep 1 s longer.
    EXPECT_NEAR(e->totalDuration() - plain, 1.0, 1e-6);
    EXPECT_EQ(e->valueStore().samples[0].size(), points + 4);  // one more level in each of two sweeps
    // The added level comes last in the sweep and sits at the holding voltage.
    EXPECT_FLOAT_EQ(e->valueStore().samples[0].back(), -0.07f);
    EXPECT_TRUE(e->isModified());
    // The delay value alone neither redraws nor marks a change.
    const std::size_t before = e->valueStore().samples[0].size();
    // The number of auto scales stands in for redraws: if it stays the same, changing the delay
    // did not replot.
    const int scales = graph(*e).auto_scales;
    auto* delay = child<QDoubleSpinBox>(*e, "doubleSpinBox_delayBetweenSteps");
    EXPECT_EQ(delay->text(), "1000.00 ms");
    delay->setValue(2000);
    EXPECT_EQ(graph(*e).auto_scales, scales);
    EXPECT_EQ(e->valueStore().samples[0].size(), before);
    EXPECT_EQ(delay->text(), "2000.00 ms");
    delay->setValue(0);  // the shortest delay
    EXPECT_EQ(delay->text(), "0.10 ms");
}

TEST_F(EditorFixture, UnsavedChangesAreOfferedBeforeAnotherFileLoads) {
    writeFile("a.vcmd", sample(1));
    writeFile("b.vcmd", sample(2));
    for (const auto answer : {QMessageBox::Discard, QMessageBox::Save, QMessageBox::Cancel}) {
        // Written anew for each answer, because the round answered Save leaves three elements in
        // the file.
        writeFile("a.vcmd", sample(1));
        auto e = editor();
        auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
        const int a = list->row(list->findItems("a.vcmd", Qt::MatchExactly).front());
        // The list has exactly two rows, so the other one is 1 - a.
        const int b = 1 - a;
        list->setCurrentRow(a);
        e->insertElement(0);  // a third element
        ASSERT_TRUE(e->isModified());
        prompts.shown.clear();
        prompts.answers = {answer};
        list->setCurrentRow(b);
        ASSERT_FALSE(prompts.shown.empty());
        EXPECT_EQ(prompts.shown[0].title, "Unsaved Changes");
        EXPECT_EQ(prompts.shown[0].text, "Would you like to save your changes to\na.vcmd?");
        Stimulus saved;
        ASSERT_EQ(saved.loadFromFile((stimuli / "a.vcmd").string()), "");
        if (answer == QMessageBox::Cancel) {
            // The list has already moved to b when the question comes, so Cancel has to bring both
            // the selection and the editor's own row back to a.
            EXPECT_EQ(e->currentFileRow(), a);
            EXPECT_EQ(list->currentRow(), a);
            EXPECT_EQ(e->elementRows().size(), 3u);
            EXPECT_TRUE(e->isModified());
        } else {
            EXPECT_EQ(e->currentFileRow(), b);
            // Two sweeps are the mark of b.vcmd, so this shows that its contents were loaded and
            // not just its row selected.
            EXPECT_EQ(child<QSpinBox>(*e, "spinBox_DeltaCount")->value(), 2);
            // Three elements if the inserted one was saved, the original two if it was discarded.
            EXPECT_EQ(saved.elementCount(), answer == QMessageBox::Save ? 3 : 2);
        }
    }
}

TEST_F(EditorFixture, EmbeddedEditorRoundTripsAndNeverMarksChanges) {
    auto e = editor();
    // In this mode the stimulus comes and goes through setStimulus and storeStimulus, so the file
    // selector is hidden and edits do not set the modified state.
    e->setV2(true);
    Stimulus s = sample(3, {0.1, 0.2});
    s.repeat_count = 4;
    s.delta_delay_state = true;
    s.delta_delay_value = 250;
    e->setStimulus(s);
    EXPECT_TRUE(child<QWidget>(*e, "groupBox_StimuliSelector")->isHidden());
    EXPECT_TRUE(child<QSpinBox>(*e, "spinBox_DeltaCount")->isHidden());
    // Inserting and removing the same row leaves the two original elements, so the comparison at
    // the end can demand equality.
    e->insertElement(2);
    e->removeElement(2);
    EXPECT_FALSE(e->isModified());
    Stimulus out;
    e->storeStimulus(out);
    EXPECT_EQ(out, s);
}

TEST_F(EditorFixture, NewResetsTheCountsEvenWhenCancelled) {
    auto e = editor();
    e->loadStimulus(sample(3));
    child<QSpinBox>(*e, "spinBox_RepeatCount")->setValue(6);
    // An empty file answer stands for a cancelled dialog.
    prompts.file_answer.clear();
    e->newPressed();
    EXPECT_EQ(prompts.shown.back().title, "New Stimulus");
    // The counts go back to 1 before the dialog's answer matters, whereas the rows are cleared
    // only once a name is given.
    EXPECT_EQ(child<QSpinBox>(*e, "spinBox_DeltaCount")->value(), 1);
    EXPECT_EQ(child<QSpinBox>(*e, "spinBox_RepeatCount")->value(), 1);
    EXPECT_EQ(e->elementRows().size(), 2u);

    prompts.file_answer = QString::fromStdString((stimuli / "fresh").string());
    e->newPressed();
    EXPECT_TRUE(e->elementRows().empty());
    Stimulus fresh;
    // The file exists as soon as New has a name, with the extension added and no elements in it.
    ASSERT_EQ(fresh.loadFromFile((stimuli / "fresh.vcmd").string()), "");
    EXPECT_EQ(fresh.elementCount(), 0);
    EXPECT_EQ(entries(*e), QStringList{"fresh.vcmd"});
    // The new file must be selected in the list and also be the editor's current one, or a later
    // save would go elsewhere.
    EXPECT_EQ(child<QListWidget>(*e, "listWidget_Stimuli")->currentRow(), e->currentFileRow());
}

TEST_F(EditorFixture, DeleteRemovesTheCurrentFileWithoutAsking) {
    writeFile("gone.vcmd", sample(1));
    auto e = editor();
    child<QListWidget>(*e, "listWidget_Stimuli")->setCurrentRow(0);
    prompts.shown.clear();
    e->show();
    QTest::mouseClick(child<QPushButton>(*e, "pushButton_Delete"), Qt::LeftButton);
    EXPECT_FALSE(fs::exists(stimuli / "gone.vcmd"));
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(child<QListWidget>(*e, "listWidget_Stimuli")->count(), 0);
    // The slot is called directly, so it runs whatever state the button is in.
    e->on_pushButton_Delete_clicked();  // no entry left: nothing happens
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(EditorFixture, AFileThatCannotBeWrittenIsReportedAndStaysUnsaved) {
    writeFile("w.vcmd", sample(1));
    auto e = editor();
    child<QListWidget>(*e, "listWidget_Stimuli")->setCurrentRow(0);
    e->insertElement(0);
    ASSERT_TRUE(e->isModified());
    prompts.shown.clear();
    // The parent folders do not exist, so the file cannot be opened for writing. The call reports
    // this itself and returns false, and the modified state must survive it.
    EXPECT_FALSE(e->writeStimulusFile(QString::fromStdString((dirs.home / "no" / "such" / "x").string())));
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error");
    EXPECT_TRUE(e->isModified());
    EXPECT_TRUE(child<QPushButton>(*e, "pushButton_Save")->isEnabled());
}

}  // namespace

namespace {

TEST_F(EditorFixture, RenderedSegmentsForTheStimulusGraph) {
    auto e = editor();
    e->loadStimulus(sample(3));
    int sweeps = 0;
    auto segments = e->renderedSegments(sweeps);
    EXPECT_EQ(sweeps, 3);
    ASSERT_EQ(segments.size(), 2u);
    // Type 1 is the delta level, the second element of the sample.
    EXPECT_EQ(segments[1].type, 1);
    e->setStepScanState(true);
    e->setHoldingVoltage(0.01);
    child<QCheckBox>(*e, "checkBox_delayBetweenSteps")->setChecked(true);
    segments = e->renderedSegments(sweeps);
    // The delay becomes a segment of its own after the two elements: 1000 ms at the holding
    // voltage.
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_DOUBLE_EQ(segments[2].value, 0.01);
    EXPECT_DOUBLE_EQ(segments[2].duration, 1.0);
    // All levels equal: one line across the middle of the graph.
    Stimulus flat;
    flat.appendElement(flat_element{});
    flat.appendElement(flat_element{});
    e->setStepScanState(false);
    e->loadStimulus(flat);
    segments = e->renderedSegments(sweeps);
    // Equal levels are drawn at half of the 60 pixel height.
    for (const GraphLine& l : stimulusGraphLines(segments, sweeps, 100, 60)) {
        EXPECT_DOUBLE_EQ(l.y1, 30);
        EXPECT_DOUBLE_EQ(l.y2, 30);
    }
}

}  // namespace

namespace {

TEST_F(EditorFixture, CopyToANewFileLeavesThePreviousFileAlone) {
    writeFile("a.vcmd", sample(1));
    const std::string before = read_text(stimuli / "a.vcmd");
    auto e = editor();
    auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
    list->setCurrentRow(0);
    e->insertElement(0);
    ASSERT_TRUE(e->isModified());
    prompts.shown.clear();
    prompts.answers = {QMessageBox::Save};  // would overwrite a.vcmd if asked
    prompts.file_answer = QString::fromStdString((stimuli / "b").string());
    e->saveAsPressed();
    // A copy takes the edits with it, so there is no question about a.vcmd first.
    ASSERT_EQ(prompts.shown.size(), 1u);  // only the file dialog
    EXPECT_EQ(read_text(stimuli / "a.vcmd"), before);
    Stimulus b;
    ASSERT_EQ(b.loadFromFile((stimuli / "b.vcmd").string()), "");
    // The two elements of a.vcmd and the inserted one, which now exists only in the copy.
    EXPECT_EQ(b.elementCount(), 3);
    EXPECT_EQ(list->currentItem()->text(), "b.vcmd");
    // The editor has moved on to the copy, so a further Save writes b.vcmd.
    EXPECT_EQ(e->currentFileRow(), list->currentRow());
    EXPECT_FALSE(e->isModified());
}

}  // namespace

namespace {

TEST_F(EditorFixture, AnsweringSaveWhenTheFileCannotBeWrittenKeepsTheEdits) {
    writeFile("a.vcmd", sample(1));
    writeFile("b.vcmd", sample(2));
    auto e = editor();
    auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
    const int a = list->row(list->findItems("a.vcmd", Qt::MatchExactly).front());
    list->setCurrentRow(a);
    e->insertElement(0);
    fs::remove(stimuli / "a.vcmd");
    fs::create_directory(stimuli / "a.vcmd");  // cannot be written as a file
    prompts.shown.clear();
    prompts.answers = {QMessageBox::Save};
    // Changing the row asks first. The answer Save then fails, and the change of row has to be
    // given up, since loading b.vcmd would lose the inserted element.
    list->setCurrentRow(1 - a);
    // The question, then the write error.
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1].title, "Error");
    EXPECT_EQ(e->elementRows().size(), 3u);
    EXPECT_EQ(list->currentRow(), a);
    EXPECT_TRUE(e->isModified());
}

}  // namespace


namespace {

TEST_F(EditorFixture, StimulusGraphWidgetIsWhiteWithoutItsOwnBackgroundFill) {
    QPelmoraStimulusGraph graph(nullptr);
    EXPECT_FALSE(graph.autoFillBackground());
    // All three palette groups are checked, so that the background does not change when the window
    // loses focus or is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(graph.palette().brush(group, QPalette::Window).color(), QColor(Qt::white));
    auto e = editor();
    graph.setEditor(e.get());
    // Detached while the editor still exists: e is declared after graph and is therefore destroyed
    // first.
    graph.setEditor(nullptr);
}

}  // namespace

namespace {

// An editor shown with "scan.vcmd" (three sweeps of 0.5 s, markers 0.1 and
// 0.2) loaded, and its preview painted once.
struct ShownScan {
    std::unique_ptr<StimulusEditor> e;
    // Owned by the editor, so it is valid only as long as e is.
    QPelmoraGraph* g;
    // Read after the first paint and not refreshed, so columns are right only while the time axis
    // stays as it was.
    graph::Viewport v;
    // Maps a time to a pixel column. With an offset of 0, a range of 0.5 s and a width of 1000,
    // time 0.1 falls on column 200.
    int column(double t) const { return static_cast<int>(std::lround((t + v.t_offset) * g->width() / v.t_range)); }
    // Drags a marker by its handle from the column of time `from` to column x.
    void drag(double from, int x) const {
        // Row 2 is just below the top edge, where the handle is gripped; the whole drag stays on
        // that row.
        QTest::mousePress(g, Qt::LeftButton, {}, QPoint(column(from), 2));
        QTest::mouseMove(g, QPoint(x, 2));
        QTest::mouseRelease(g, Qt::LeftButton, {}, QPoint(x, 2));
        // Paints at once, so the graph has handled the new position before the caller reads the
        // markers.
        g->grab();
    }
};

class ScanFixture : public EditorFixture {
protected:
    ShownScan showScan() {
        writeFile("scan.vcmd", sample(3, {0.1, 0.2}));
        // The graph and viewport are filled in below, because the viewport is read only after the
        // file is loaded and painted.
        ShownScan s{editor(), nullptr, {}};
        s.e->resize(1000, 700);
        s.e->show();
        child<QListWidget>(*s.e, "listWidget_Stimuli")->setCurrentRow(0);
        s.g = child<QPelmoraGraph>(*s.e, "graph_Preview");
        // Without this paint the viewport would not yet describe the loaded stimulus.
        s.g->grab();
        s.v = s.g->viewport();
        return s;
    }
};

TEST_F(ScanFixture, MarkerDraggedOnThePreviewIsSavedWithTheStimulus) {
    const ShownScan s = showScan();
    StimulusEditor* e = s.e.get();
    ASSERT_FALSE(e->isModified());
    // The first marker passes the second. The pair keeps its order, so 0.3 and then 0.2 is what
    // gets saved.
    s.drag(0.1, s.column(0.3));
    ASSERT_EQ(e->getMarkers().size(), 2u);
    // Time covered by one pixel. A drag can only land on whole columns, hence the tolerance of two
    // of them.
    const double px = s.v.t_range / s.g->width();
    EXPECT_NEAR(e->getMarkers()[0], 0.3, 2 * px);
    EXPECT_TRUE(e->isModified());
    EXPECT_TRUE(child<QPushButton>(*e, "pushButton_Save")->isEnabled());

    prompts.shown.clear();
    prompts.answers = {QMessageBox::Save};
    QTest::mouseClick(child<QPushButton>(*e, "pushButton_Done"), Qt::LeftButton);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Unsaved Changes");
    Stimulus saved;
    ASSERT_EQ(saved.loadFromFile((stimuli / "scan.vcmd").string()), "");
    ASSERT_EQ(saved.markers.size(), 2u);
    EXPECT_NEAR(saved.markers[0], 0.3, 2 * px);
    // The marker that was not dragged keeps its exact value instead of being rounded to a column.
    EXPECT_DOUBLE_EQ(saved.markers[1], 0.2);
}

TEST_F(ScanFixture, MarkersDraggedPastTheSweepStopAtItsEnds) {
    const ShownScan s = showScan();
    // Pointer columns beyond either edge of the 0.5 s sweep.
    s.drag(0.1, -40);
    s.drag(0.2, s.g->width() + 300);
    // The far end must equal the editor's own total duration, because a marker even slightly
    // beyond it would be refused on saving.
    EXPECT_EQ(s.e->getMarkers(), (std::vector<double>{0.0, double(s.e->totalDuration())}));

    prompts.shown.clear();
    prompts.answers = {QMessageBox::Save};
    EXPECT_TRUE(s.e->close());
    ASSERT_EQ(prompts.shown.size(), 1u);  // no refusal
    Stimulus saved;
    ASSERT_EQ(saved.loadFromFile((stimuli / "scan.vcmd").string()), "");
    ASSERT_EQ(saved.markers.size(), 2u);
    EXPECT_DOUBLE_EQ(saved.markers[0], 0.0);
    EXPECT_NEAR(saved.markers[1], 0.5, 1e-6);
}

TEST_F(EditorFixture, EditsOnlyReachTheFileTheyWereMadeIn) {
    // Each case edits a.vcmd, runs a file command (answering Save to any
    // question), maybe edits again, and saves.
    struct Case {
        const char* command;
        std::function<void(StimulusEditor&)> run;
        // A second edit shows which file the editor is bound to after the command.
        bool edit_after;
        std::vector<const char*> unchanged;
        std::map<std::string, int> elements;  // -1: the file is gone
    };
    // After Delete, pressing Save must not bring a.vcmd back. For New, the answer Save stores
    // a.vcmd with 2 + 1 elements; b.vcmd is then emptied, and the later insert leaves it with one.
    const std::vector<Case> cases = {
        {"Delete", [&](StimulusEditor& e) { QTest::mouseClick(child<QPushButton>(e, "pushButton_Delete"), Qt::LeftButton); },
         false, {"b.vcmd", "c.vcmd"}, {{"a.vcmd", -1}}},
        {"New onto a listed name",
         [&](StimulusEditor& e) {
             prompts.file_answer = QString::fromStdString((stimuli / "b.vcmd").string());
             QTest::mouseClick(child<QPushButton>(e, "pushButton_New"), Qt::LeftButton);
         },
         true, {"c.vcmd"}, {{"a.vcmd", 3}, {"b.vcmd", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        writeFile("a.vcmd", sample(1));
        writeFile("b.vcmd", sample(2));
        writeFile("c.vcmd", sample(3));
        std::map<std::string, std::string> before;
        for (const char* name : {"b.vcmd", "c.vcmd"}) before[name] = read_text(stimuli / name);
        auto e = editor();
        e->show();
        auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
        list->setCurrentItem(list->findItems("a.vcmd", Qt::MatchExactly).front());
        e->insertElement(0);
        prompts.shown.clear();
        // More answers than a case should need, so an unexpected question is also answered Save
        // and its damage shows in the files.
        prompts.answers = {QMessageBox::Save, QMessageBox::Save, QMessageBox::Save};
        c.run(*e);
        if (c.edit_after) e->insertElement(0);
        QTest::mouseClick(child<QPushButton>(*e, "pushButton_Save"), Qt::LeftButton);
        for (const auto& p : prompts.shown)
            if (p.title == "Unsaved Changes") {
                // Edits were made in a.vcmd alone, so a question naming another file would mean
                // they were carried over.
                EXPECT_EQ(p.text, "Would you like to save your changes to\na.vcmd?");
            }
        // Unused answers must not leak into the close below or into the next case.
        prompts.answers.clear();

        for (const char* name : c.unchanged) EXPECT_EQ(read_text(stimuli / name), before[name]) << name;
        for (const auto& [name, count] : c.elements) {
            Stimulus got;
            if (count < 0) {
                EXPECT_FALSE(fs::exists(stimuli / name)) << name;
                continue;
            }
            ASSERT_EQ(got.loadFromFile((stimuli / name).string()), "") << name;
            EXPECT_EQ(got.elementCount(), count) << name;
        }
        e->close();
        // The next case starts from an empty folder, without files left by this one.
        fs::remove_all(stimuli);
        fs::create_directories(stimuli);
    }
}

}  // namespace

namespace {

// What the editor shows for a stimulus read from a file: its pair, or the
// stand-in pair of a stimulus of several sweeps without one.
std::vector<double> shown_markers(const Stimulus& s) {
    if (s.markers.size() == 2) return s.markers;
    if (s.delta_count > 1) return {0, 0.001};
    return {};
}

TEST_F(EditorFixture, OpeningAndSavingAStimulusKeepsItsMarkers) {
    // Every stimulus of the shipped protocols, as shipped and with a pair in
    // its last element, and the step whose pair used to move to 0.11 s.
    std::vector<std::pair<std::string, Stimulus>> cases;
    for (const NamedProtocol& p : shipped_protocols())
        for (std::size_t i = 0; i < p.protocol.stimuli.size(); ++i) {
            const std::string name = p.name + " stimulus " + std::to_string(i + 1);
            cases.push_back({name, p.protocol.stimuli[i]});
            Stimulus paired;
            // The paired variant is added only when the helper reports that it could make one.
            if (with_pair_in_last_element(p.protocol.stimuli[i], paired)) cases.push_back({name + " paired", paired});
        }
    {
        Stimulus step;
        step.delta_count = 13;
        // The sweep is 20 + 200 + 100 ms = 0.32 s and its last element starts at 0.22, so the pair
        // lies in that element and ends exactly with the sweep.
        step.markers = {0.254703, 0.32};
        flat_element f;
        f.amplitude = -80;
        f.duration = 20;
        step.appendElement(f);
        delta_y_element d;
        d.initial = -80;
        d.delta = 10;
        d.duration = 200;
        step.appendElement(d);
        f.duration = 100;
        step.appendElement(f);
        cases.push_back({"step with its pair at the end", step});
    }
    // A short step opened first: the next stimulus is not measured against it.
    Stimulus short_step;
    // Its sweep is only 10 ms. Were the next stimulus checked against that, nearly any pair would
    // count as out of range and be moved.
    short_step.delta_count = 3;
    delta_y_element d;
    d.duration = 10;
    short_step.appendElement(d);
    writeFile("a_short.vcmd", short_step);

    for (const auto& [name, stimulus] : cases) {
        SCOPED_TRACE(name);
        writeFile("s.vcmd", stimulus);
        // Comparing with what was read back, not with the stimulus in memory, keeps any rounding
        // by the file format out of the test.
        Stimulus written;  // the markers as the file holds them
        ASSERT_EQ(written.loadFromFile((stimuli / "s.vcmd").string()), "");
        auto open = [&](StimulusEditor& e) {
            auto* list = child<QListWidget>(e, "listWidget_Stimuli");
            // The short step is opened first, so its state is in the editor when s.vcmd loads.
            list->setCurrentItem(list->findItems("a_short.vcmd", Qt::MatchExactly).front());
            list->setCurrentItem(list->findItems("s.vcmd", Qt::MatchExactly).front());
            EXPECT_EQ(e.getMarkers(), shown_markers(written));
            EXPECT_FALSE(e.isModified());
        };
        {
            auto e = editor();
            open(*e);
            prompts.shown.clear();
            // Pressing Save without an edit must raise no prompt and, as checked below, leave the
            // contents equal.
            e->savePressed();
            EXPECT_TRUE(prompts.shown.empty());
        }
        Stimulus saved;
        ASSERT_EQ(saved.loadFromFile((stimuli / "s.vcmd").string()), "");
        EXPECT_EQ(saved.markers, written.markers);
        EXPECT_EQ(saved, written);
        // A second editor opens the result, which shows that the markers hold over a full cycle
        // and not just within one editor.
        auto again = editor();
        open(*again);
    }
}

TEST_F(EditorFixture, APairThatCameWithTheStimulusIsCheckedAgainstTheWholeSweep) {
    // A 0.1 s step, then 0.4 s flat: 0.45 lies in the flat tail, 0.7 past the sweep.
    auto step_then_flat = [](std::vector<double> markers) {
        Stimulus s;
        s.delta_count = 4;
        s.markers = std::move(markers);
        delta_y_element d;
        d.duration = 100;
        s.appendElement(d);
        flat_element f;
        f.duration = 400;
        s.appendElement(f);
        return s;
    };
    // Opened after a short step of another sweep count, and after nothing.
    Stimulus previous;
    // Differs in both sweep length, 10 ms, and sweep count, so leftovers of either would show in
    // the next load.
    previous.delta_count = 2;
    delta_y_element d;
    d.duration = 10;
    previous.appendElement(d);
    struct Case {
        std::vector<double> in, shown;
    };
    // The sweep is 0.5 s. A marker exactly at its end is kept; only 0.7 is moved, to the middle
    // plus a microsecond.
    const std::vector<Case> cases = {{{0.05, 0.45}, {0.05, 0.45}},
                                     {{0.45, 0.5}, {0.45, 0.5}},
                                     {{0.3, 0.7}, {0.3, 0.250001}}};
    for (const Case& c : cases)
        for (const bool after_previous : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.in[0] << ", " << c.in[1] << (after_previous ? " after another" : ""));
            auto e = editor();
            if (after_previous) e->loadStimulus(previous);
            e->loadStimulus(step_then_flat(c.in));
            ASSERT_EQ(e->getMarkers().size(), 2u);
            EXPECT_NEAR(e->getMarkers()[0], c.shown[0], 1e-7);
            EXPECT_NEAR(e->getMarkers()[1], c.shown[1], 1e-7);
            // The preview must show exactly the pair the editor would save.
            EXPECT_EQ(graph(*e).markers, e->getMarkers());
        }
}

}  // namespace

namespace {

// The list shows every stimulus file's name whole at the editor's size.
TEST_F(EditorFixture, TheFileListShowsWholeNames) {
    for (const char* name : {"iv127x1s.vcmd", "iv127x1s_rep10_holding_minus_80mV.vcmd", "a.vcmd"})
        writeFile(name, sample(1));
    auto e = editor();
    e->show();
    // The list gets its final width from the layout, so pending requests are delivered before
    // anything is measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    auto* list = child<QListWidget>(*e, "listWidget_Stimuli");
    ASSERT_EQ(list->count(), 3);
    for (int i = 0; i < list->count(); ++i) {
        const QString name = list->item(i)->text();
        // The viewport is the area left for the items inside the frame and beside a scroll bar, so
        // it and not the list's full width has to hold the name.
        EXPECT_GE(list->viewport()->width(), list->fontMetrics().horizontalAdvance(name)) << name.toStdString();
    }
}

}  // namespace

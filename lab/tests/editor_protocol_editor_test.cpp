/*
 * Exercises the protocol editor window and its waveform page by loading a Protocol, changing
 * widgets found by object name, storing back and comparing. A shared fixture supplies the
 * settings, a fallback amplifier description and a builder of sample protocols. Edits live in the
 * widgets until storeProtocol writes them out, so tests usually store into a copy of the loaded
 * protocol, which lets whole-protocol equality also cover values that no widget changed. The
 * waveform page keeps one tab and one stimulus editor per stimulus.
 */
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "protocols/amp_properties.h"
#include "protocols/protocol.h"
#include "protocols/protocol_editor.h"
#include "protocols/protocol_waveform.h"
#include "protocols/stimulus_editor.h"
#include "shell/program_settings.h"
#include "shipped_stimuli.h"

namespace {

class ProtocolEditing : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse, so dirs and prompts exist
    // before settings is constructed and outlive it. Keep settings below them.
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    // Editors receive this by address. As a fixture member it outlives the editors, which are
    // locals of the test bodies.
    AmpProperties amp = AmpProperties::fallback();

    // Builds a protocol whose stimuli all differ, so a swapped or duplicated tab shows up in a
    // comparison: stimulus 0 repeats once at amplitude 10, stimulus 1 twice at 20, stimulus 2
    // three times at 30. There are two holding levels because the tests edit only the first and
    // check that the second survives.
    static Protocol sample(int stimuli) {
        Protocol p;
        p.acquire_mode = 4;
        p.sweeps_per_run = 3;
        p.holding_voltage = {-0.07, 0.01};
        p.comments = {"first", "second"};
        p.amplifier_mode = "VClamp";
        p.channels_to_acquire = {1, 2, 3};
        p.trigger_source = 2;
        p.digital_out = 0x11;
        p.stimuli.clear();
        for (int i = 0; i < stimuli; ++i) {
            Stimulus s;
            s.repeat_count = i + 1;
            step_element e;
            e.amplitude = 10.0 * (i + 1);
            s.appendElement(e);
            p.stimuli.push_back(s);
        }
        return p;
    }
    static QStringList tabTitles(QTabWidget* tabs) {
        QStringList out;
        for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
        return out;
    }
};

TEST_F(ProtocolEditing, TabsInOrderWithModeRateFirst) {
    ProtocolEditor editor(nullptr, &settings);
    auto* tabs = editor.findChild<QTabWidget*>("tabWidget");
    EXPECT_EQ(tabTitles(tabs),
              (QStringList{"Mode/Rate Options", "Inputs", "Outputs", "Triggers", "Comments", "Waveform"}));
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(editor.windowTitle(), "Protocol Editor");
    EXPECT_TRUE(editor.findChild<QWidget*>("comments")->children().isEmpty());
}

// The target starts as a copy of the source, so a difference afterwards means that loading or
// storing altered a value. Comments are also compared on their own, which checks them whatever
// Protocol's equality covers.
TEST_F(ProtocolEditing, StoreAfterLoadKeepsTheProtocol) {
    ProtocolEditor editor(nullptr, &settings);
    editor.setAmp(&amp);
    const Protocol original = sample(3);
    editor.loadProtocol(&original);
    auto* waveform_tabs = editor.waveformPage()->findChild<QTabWidget*>("tabWidget");
    EXPECT_EQ(tabTitles(waveform_tabs), (QStringList{"Ch 1", "Ch 2", "Ch 3"}));
    Protocol stored = original;
    editor.storeProtocol(&stored);
    EXPECT_EQ(stored, original);
    EXPECT_EQ(stored.comments, original.comments);
}

TEST_F(ProtocolEditing, EditsReachTheProtocolOnlyThroughStore) {
    ProtocolEditor editor(nullptr, &settings);
    editor.setAmp(nullptr);
    const Protocol original = sample(1);
    Protocol host = original;
    editor.loadProtocol(&host);
    editor.findChild<QSpinBox*>("spinBox_SweepsPerRun")->setValue(9);
    editor.findChild<QLineEdit*>("lineEdit_Channels")->setText("7");
    editor.findChild<QDoubleSpinBox*>("doubleSpinBox_Cmd0_Holding")->setValue(-20);
    editor.waveformPage()->stimulusEditors()[0]->insertElement(0);
    // Four widgets have changed by now, yet the loaded protocol must still equal its copy: the
    // editor may not write through the pointer it was given.
    EXPECT_EQ(host, original);
    editor.storeProtocol(&host);
    EXPECT_EQ(host.sweeps_per_run, 9);
    EXPECT_EQ(host.channels_to_acquire, std::vector<int>{7});
    // The box works in millivolts and the protocol in volts, so -20 is stored as -0.02. The second
    // level has no edit behind it and keeps 0.01.
    EXPECT_DOUBLE_EQ(host.holding_voltage[0], -0.02);
    EXPECT_DOUBLE_EQ(host.holding_voltage[1], 0.01);
    EXPECT_EQ(host.stimuli[0].elementCount(), 2);
    EXPECT_EQ(host.comments, original.comments);
    EXPECT_EQ(host.amplifier_mode, "VClamp");
}

// The signals are connected before the first click so that their order is recorded: the save
// request has to come before the close request, or the host would close the editor before storing.
// The flag follows the latest button, so Cancel after a save turns it back to false.
TEST_F(ProtocolEditing, ButtonsSetTheSavedFlagAndAskToClose) {
    ProtocolEditor editor(nullptr, &settings);
    editor.show();
    QStringList order;
    QObject::connect(&editor, &ProtocolEditor::saveProtocol, [&] { order << "save"; });
    QObject::connect(&editor, &ProtocolEditor::close_me, [&] { order << "close"; });
    EXPECT_FALSE(editor.wasSaved());
    QTest::mouseClick(editor.findChild<QPushButton*>("pushButton_SaveAndExit"), Qt::LeftButton);
    EXPECT_TRUE(editor.wasSaved());
    EXPECT_EQ(order, (QStringList{"save", "close"}));
    QTest::mouseClick(editor.findChild<QPushButton*>("pushButton_Cancel"), Qt::LeftButton);
    EXPECT_FALSE(editor.wasSaved());
    EXPECT_EQ(order.last(), "close");
}

TEST_F(ProtocolEditing, WaveformPageFollowsTheStimulusCount) {
    ProtocolWaveform page(nullptr, &settings);
    page.setAmp(&amp);  // before any tab: kept for later editors
    auto* tabs = page.findChild<QTabWidget*>("tabWidget");
    EXPECT_EQ(tabs->count(), 0);
    Protocol four = sample(4);
    page.setStimuli(four.stimuli);
    EXPECT_EQ(tabs->count(), 4);
    Protocol two = sample(2);
    page.setStimuli(two.stimuli);
    EXPECT_EQ(tabTitles(tabs), (QStringList{"Ch 1", "Ch 2"}));
    ASSERT_EQ(page.stimulusEditors().size(), 2u);
    // Five entries go in and two must come out: storeStimuli fits the vector to the number of tabs
    // rather than only overwriting the leading entries. With no tabs it empties the vector.
    std::vector<Stimulus> out(5);
    page.storeStimuli(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], two.stimuli[1]);
    page.setStimuli({});
    EXPECT_EQ(tabs->count(), 0);
    page.storeStimuli(out);
    EXPECT_TRUE(out.empty());
}

// A stimulus without elements has no points: its preview spans the
// protocol's sweep, and follows the sweep as it is edited; a stimulus with
// points is scaled to them.
TEST_F(ProtocolEditing, AnEmptyPreviewSpansTheProtocolsSweep) {
    Protocol p = sample(2);
    p.acquire_mode = 2;
    p.sweep_duration = 0.1;
    // Channel 1 loses its elements while channel 0 keeps its step, so one protocol covers both
    // ways of scaling the preview.
    p.stimuli[1] = Stimulus();
    ProtocolEditor editor(nullptr, &settings);
    editor.setAmp(&amp);
    editor.loadProtocol(&p);
    auto* page = editor.findChild<ProtocolWaveform*>();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->stimulusEditors().size(), 2u);
    auto span = [&](int channel) {
        return page->stimulusEditors()[channel]->findChild<QPelmoraGraph*>("graph_Preview")->viewport().t_range;
    };
    EXPECT_DOUBLE_EQ(span(1), 0.1);
    // The drawn span is remembered rather than spelled out, because the check is only that a new
    // sweep duration leaves it alone while the empty channel moves from 0.1 to 0.25.
    const double drawn = span(0);
    editor.findChild<QDoubleSpinBox*>("doubleSpinBox_SweepDuration")->setValue(0.25);
    EXPECT_DOUBLE_EQ(span(1), 0.25);
    EXPECT_DOUBLE_EQ(span(0), drawn);
}

}  // namespace

namespace {

TEST_F(ProtocolEditing, ShippedProtocolsKeepTheirMarkersThroughTheEditor) {
    // Each shipped protocol as it is, and with a pair in the last element of
    // each stimulus; stored back as the main window stores it.
    for (const NamedProtocol& shipped : shipped_protocols()) {
        Protocol paired = shipped.protocol;
        // The temporary copy keeps the helper's first argument independent of s, which is passed
        // as its second.
        for (Stimulus& s : paired.stimuli) with_pair_in_last_element(Stimulus(s), s);
        for (const Protocol* original : std::vector<const Protocol*>{&shipped.protocol, &paired}) {
            SCOPED_TRACE(shipped.name + (original == &paired ? " paired" : ""));
            ProtocolEditor editor(nullptr, &settings);
            editor.setAmp(&amp);
            editor.loadProtocol(original);
            Protocol stored = *original;
            editor.storeProtocol(&stored);
            // Markers are compared stimulus by stimulus first, so a failure names the stimulus;
            // the whole-protocol comparison after the loop covers the rest.
            for (std::size_t i = 0; i < original->stimuli.size(); ++i)
                EXPECT_EQ(stored.stimuli[i].markers, original->stimuli[i].markers) << "stimulus " << i + 1;
            EXPECT_EQ(stored, *original);
        }
    }
}

}  // namespace

namespace {

// A QDialog hides itself on Escape by default, which inside a tab would leave an empty page. The
// key goes to a child spin box, as it would while a user is typing, and the page must stay
// visible, ask nothing and keep the inserted element.
TEST_F(ProtocolEditing, EscapeInAStimulusPageLeavesItInPlace) {
    ProtocolEditor editor(nullptr, &settings);
    editor.setAmp(&amp);
    const Protocol original = sample(2);
    editor.loadProtocol(&original);
    editor.show();
    StimulusEditor* page = editor.waveformPage()->stimulusEditors()[0];
    auto* tabs = editor.findChild<QTabWidget*>("tabWidget");
    tabs->setCurrentWidget(editor.waveformPage());
    ASSERT_TRUE(page->isVisible());
    page->insertElement(1);
    // Drops prompts recorded during setup, so the later check sees only what the key press caused.
    prompts.shown.clear();
    QTest::keyClick(page->findChild<QSpinBox*>("spinBox_RepeatCount"), Qt::Key_Escape);
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(prompts.shown.empty());
    Protocol stored = original;
    editor.storeProtocol(&stored);
    EXPECT_EQ(stored.stimuli[0].elementCount(), 2);
}

}  // namespace

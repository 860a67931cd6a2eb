// Closing the stimulus editor that the stimulus panel and the step-scan page
// open, every way it can be closed, with and without unsaved edits.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "graphs/qpelmoragraph.h"
#include "step_scan_wizard_support.h"

namespace {

namespace fs = std::filesystem;

enum class Way { Escape, WindowClose, RunEnds };
enum class Opener { Panel, StepScan };

const char* way_name(Way w) {
    return w == Way::Escape ? "Escape" : w == Way::WindowClose ? "window close" : "run ends, panel closes";
}

struct ClosingFixture : WizardFixture {
    fs::path file() const { return fs::path(settings->getUserDirectory()) / "stimuli" / "a_step.vcmd"; }

    // The panel of the chosen opener, bound to the simulated amplifier, and
    // the way it opens the editor.
    struct Opened {
        AmpProperties props;
        std::unique_ptr<MultiStimulus> panel;
        std::unique_ptr<StepScanRight> right;
        MultiStimulus* stimuli = nullptr;
        std::function<void()> open;
    };
    std::unique_ptr<Opened> opener(Opener o) {
        auto d = std::make_unique<Opened>();
        if (o == Opener::Panel) {
            d->props = AmpProperties::fromHandle(handle);
            d->panel = std::make_unique<MultiStimulus>(nullptr, settings.get());
            d->panel->setAmp(&d->props);
            d->stimuli = d->panel.get();
            auto* button = d->panel->findChild<QToolButton*>("ToolButton_Stimuli");
            d->open = [button] { button->click(); };
        } else {
            d->right = std::make_unique<StepScanRight>(nullptr, settings.get(), amp);
            d->stimuli = d->right->multi_stimulus;
            StepScanRight* right = d->right.get();
            d->open = [right] { right->updateStateInfo(true, false, "Step 3: Protocol Setup", 2); };
        }
        // The user has chosen the step's file in the panel: the editor opens on it.
        auto* files = d->stimuli->findChild<QComboBox*>("ComboBox_Stimuli");
        files->setCurrentIndex(files->findText("a_step.vcmd"));
        EXPECT_EQ(files->currentText(), "a_step.vcmd");
        return d;
    }

    // The edits a user makes: a marker dragged to 45 ms, and the count that
    // the editor shows (the repeat count, or the sweep count in the step scan).
    static QSpinBox* count(StimulusEditor& e) {
        auto* repeat = e.findChild<QSpinBox*>("spinBox_RepeatCount");
        return e.stepScanState() ? e.findChild<QSpinBox*>("spinBox_DeltaCount") : repeat;
    }
    static void edit(StimulusEditor& e) {
        auto* g = e.findChild<QPelmoraGraph*>("graph_Preview");
        g->setMarkers({0.045, 0.025});
        g->grab();  // the graph reports the positions it draws, as after a drag
        count(e)->setValue(6);
    }
    static bool edited(StimulusEditor& e) {
        return e.getMarkers() == std::vector<double>{0.045, 0.025} && count(e)->value() == 6;
    }
    static void close(StimulusEditor& e, Way w) {
        if (w == Way::Escape)
            QTest::keyClick(&e, Qt::Key_Escape);
        else if (w == Way::WindowClose)
            e.windowHandle()->close();
    }
};

TEST_F(ClosingFixture, UnsavedEditsAreSavedOrDroppedOnlyAsAnswered) {
    const std::string original = read_text(file());
    for (const Opener o : {Opener::Panel, Opener::StepScan})
        for (const Way w : {Way::Escape, Way::WindowClose, Way::RunEnds})
            for (const auto answer : {QMessageBox::Save, QMessageBox::Discard, QMessageBox::Cancel}) {
                SCOPED_TRACE(std::string(o == Opener::Panel ? "panel, " : "step scan, ") + way_name(w) + ", " +
                             (answer == QMessageBox::Save      ? "Save"
                              : answer == QMessageBox::Discard ? "Discard"
                                                               : "Cancel"));
                write_text(file(), original);
                auto d = opener(o);
                int runs = 0;
                bool open_after_close = false, kept_after_cancel = false;
                d->stimuli->run_editor = [&](StimulusEditor& e) {
                    ++runs;
                    e.show();
                    if (runs == 1) {
                        edit(e);
                        ASSERT_TRUE(e.isModified());
                        close(e, w);
                        open_after_close = e.isVisible();
                    }
                    if (answer == QMessageBox::Cancel) kept_after_cancel = edited(e) && e.isModified();
                };
                prompts.shown.clear();
                // Cancel keeps the editor with its edits; the next question is answered Save.
                prompts.answers = {answer, QMessageBox::Save};
                d->open();

                std::vector<QString> titles;
                for (const auto& p : prompts.shown) titles.push_back(p.title);
                const std::size_t questions = answer == QMessageBox::Cancel ? 2 : 1;
                EXPECT_EQ(titles, std::vector<QString>(questions, "Unsaved Changes"));
                Stimulus saved;
                ASSERT_EQ(saved.loadFromFile(file().string()), "");
                if (answer == QMessageBox::Discard) {
                    EXPECT_EQ(read_text(file()), original);
                } else {
                    EXPECT_EQ(saved.markers, (std::vector<double>{0.045, 0.025}));
                    EXPECT_EQ(o == Opener::Panel ? saved.repeat_count : saved.delta_count, 6);
                }
                if (answer == QMessageBox::Cancel) {
                    EXPECT_TRUE(kept_after_cancel);
                    // Escape and the window's close leave the editor open; the
                    // panel's own close runs the editor again.
                    EXPECT_TRUE(open_after_close);
                    EXPECT_EQ(runs, w == Way::RunEnds ? 2 : 1);
                } else {
                    EXPECT_FALSE(open_after_close && w != Way::RunEnds);
                    EXPECT_EQ(runs, 1);
                }
            }
}

TEST_F(ClosingFixture, AnUneditedEditorClosesWithoutAQuestion) {
    const std::string original = read_text(file());
    for (const Opener o : {Opener::Panel, Opener::StepScan})
        for (const Way w : {Way::Escape, Way::WindowClose, Way::RunEnds}) {
            SCOPED_TRACE(std::string(o == Opener::Panel ? "panel, " : "step scan, ") + way_name(w));
            auto d = opener(o);
            int runs = 0;
            bool open_after_close = true;
            d->stimuli->run_editor = [&](StimulusEditor& e) {
                ++runs;
                e.show();
                close(e, w);
                open_after_close = e.isVisible();
            };
            prompts.shown.clear();
            d->open();
            EXPECT_TRUE(prompts.shown.empty());
            EXPECT_EQ(runs, 1);
            EXPECT_EQ(open_after_close, w == Way::RunEnds);
            EXPECT_EQ(read_text(file()), original);
        }
}

TEST_F(ClosingFixture, EscapeInTheModalEditorAsks) {
    // The panel's own modal run: edits, then Escape; Cancel keeps the dialog
    // up, a second Escape answered Save ends it.
    auto d = opener(Opener::Panel);
    int escapes = 0;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* e = qobject_cast<StimulusEditor*>(QApplication::activeModalWidget());
        if (!e || !e->isVisible()) return;
        if (escapes == 0) edit(*e);
        if (escapes == 1) {
            EXPECT_TRUE(edited(*e));
        }
        ++escapes;
        QTest::keyClick(e, Qt::Key_Escape);
    });
    poll.start();
    prompts.shown.clear();
    prompts.answers = {QMessageBox::Cancel, QMessageBox::Save};
    d->open();
    poll.stop();
    EXPECT_EQ(escapes, 2);
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1].title, "Unsaved Changes");
    Stimulus saved;
    ASSERT_EQ(saved.loadFromFile(file().string()), "");
    EXPECT_EQ(saved.markers, (std::vector<double>{0.045, 0.025}));
    EXPECT_EQ(saved.repeat_count, 6);
}

}  // namespace

/*
 * Checks how a FileConverterQueueElement turns the reports of its conversion thread into a status
 * text, a colour, a bar value and a workCompleted signal. The first test feeds reports straight
 * into the entry, without starting the job. The others start a thread, either an IdleJob that runs
 * until told to stop or a real conversion, and cover cancelling, restarting and destroying the
 * entry. Reports from a running thread are queued to the entry, so its display can lag behind the
 * thread, and several tests depend on that gap.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <atomic>
#include <functional>

#include "capture_files.h"
#include "file_conversion/file_converter_queue_element.h"
#include "file_conversion/file_converter_queue_element_widget.h"
#include "lab_test_support.h"

namespace {

// A job that runs until stopped and counts its runs.
class IdleJob : public PelmoraThread {
public:
    // Atomic because the test's thread writes these flags while the job's own thread runs.
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::atomic<int> runs{0};
    void setStop(bool flag) override { stop.store(flag); }
    void setPause(bool flag) override { pause.store(flag); }

protected:
    void run() override {
        runs.fetch_add(1);
        // Without a stop request this loop does not end, so whoever starts the job must also stop
        // it.
        while (!stop.load())
            QThread::msleep(1);
        // Ends at 1 of 2 on purpose: if a canceled entry still accepted this report, its text
        // would visibly change.
        emit updateProgress(1, 2, true);
    }
};

struct EntryView {
    QString text;
    QColor colour;
    int value;
};

// Finds the widgets by object name, so renaming them in the form breaks these tests. The colour is
// read from the active palette group, so it does not depend on which window has the focus.
EntryView view(FileConverterQueueElement& entry) {
    auto* label = entry.findChild<QLabel*>("label_Status");
    auto* bar = entry.findChild<QProgressBar*>("progressBar");
    return {label->text(), label->palette().color(QPalette::Active, QPalette::WindowText), bar->value()};
}

}  // namespace

TEST(QueueEntry, ReportsShowProgressCompletionAndErrors) {
    // Black stands for waiting or running, navy for complete, and red for an error, an incomplete
    // end or a cancel.
    const QColor black(0, 0, 0), navy(0, 0, 128), red(255, 0, 0);
    struct Step {
        enum Kind { Progress, Error } kind;
        unsigned long long current = 0, total = 0;
        bool finished = false;
        std::string error;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        QString text;
        QColor colour;
        int value;
        int completions;
    };
    // The bar runs from 0 to 10000, so 300 of 1200 gives 2500. A total of 0 shows 0 while running
    // and 10000 once finished, without dividing by zero. In the huge case 2^62 times 10000 does
    // not fit in 64 bits, so the share cannot be computed by a plain integer multiplication first.
    // An entry is complete only if the final report has current equal to total, but any final
    // report signals completion once.
    const std::vector<Case> cases = {
        {"fresh", {}, "job.txt; Waiting...", black, 0, 0},
        {"running", {{Step::Progress, 300, 1200, false, ""}}, "job.txt; 300/1200; ", black, 2500, 0},
        {"complete", {{Step::Progress, 1200, 1200, true, ""}}, "job.txt; 1200/1200; Complete!", navy, 10000, 1},
        {"later report ignored",
         {{Step::Progress, 1200, 1200, true, ""}, {Step::Progress, 5, 1200, true, ""}},
         "job.txt; 1200/1200; Complete!",
         navy,
         10000,
         1},
        {"incomplete", {{Step::Progress, 900, 1200, true, ""}}, "job.txt; 900/1200; \nIncomplete!", red, 7500, 1},
        {"error then end",
         {{Step::Error, 0, 0, false, "disk full"}, {Step::Progress, 10, 20, true, ""}},
         "job.txt; 10/20; \ndisk full\nIncomplete!",
         red,
         5000,
         1},
        {"error naming a file that is not ASCII",
         {{Step::Error, 0, 0, false, "Unable to write the file: /data/Messung \u00b5A \u65e5.txt"}},
         QString::fromUtf8("job.txt; Waiting...\nUnable to write the file: /data/Messung \u00b5A \u65e5.txt"),
         red,
         0,
         0},
        {"second error replaces the first",
         {{Step::Error, 0, 0, false, "one"}, {Step::Error, 0, 0, false, "two"}},
         "job.txt; Waiting...\ntwo",
         red,
         0,
         0},
        {"total 0", {{Step::Progress, 0, 0, false, ""}}, "job.txt; 0/0; ", black, 0, 0},
        {"empty range done", {{Step::Progress, 0, 0, true, ""}}, "job.txt; 0/0; Complete!", navy, 10000, 1},
        {"huge totals", {{Step::Progress, 1ull << 62, 1ull << 63, false, ""}}, "job.txt; 4611686018427387904/9223372036854775808; ",
         black, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The job is handed to the entry and not deleted here. It is not started either, so the
        // steps below are the only reports.
        auto* job = new IdleJob;
        FileConverterQueueElement entry(nullptr, job, "job.txt");
        QSignalSpy completed(&entry, &FileConverterQueueElement::workCompleted);
        for (const Step& s : c.steps) {
            // Error texts are decoded as UTF-8 by fromStdString, which the case with a non-ASCII
            // file name relies on.
            if (s.kind == Step::Progress)
                entry.updateProgress(s.current, s.total, s.finished);
            else
                entry.receiveError(QString::fromStdString(s.error));
        }
        const EntryView v = view(entry);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.colour, c.colour);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(completed.count(), c.completions);
        EXPECT_EQ(entry.isCompleted(), c.completions > 0);
    }
}

TEST(QueueEntry, CancelStopsWaitsAndMarksTheEntry) {
    auto* job = new IdleJob;
    FileConverterQueueElement entry(nullptr, job, "a.abf");
    QSignalSpy completed(&entry, &FileConverterQueueElement::workCompleted);
    entry.start();
    // Waits until run has been entered, so that the cancel meets a running job and not one still
    // starting.
    ASSERT_TRUE(wait_until([&] { return job->runs.load() == 1; }));
    entry.findChild<QPushButton*>("pushButton_Cancel")->click();
    // The click returns only after the thread has ended, so no further waiting is needed here.
    EXPECT_TRUE(job->isFinished());
    EXPECT_EQ(completed.count(), 1);
    // The thread's own final report, queued behind the cancel, changes nothing.
    QCoreApplication::processEvents();
    const EntryView v = view(entry);
    // The text still says Waiting because no progress was shown before the cancel; the job's late
    // 1 of 2 must not appear.
    EXPECT_EQ(v.text, "a.abf; Waiting...\nCanceled!");
    EXPECT_EQ(v.colour, QColor(255, 0, 0));
    // A second cancel must neither signal completion again nor add a second "Canceled!".
    entry.findChild<QPushButton*>("pushButton_Cancel")->click();
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(view(entry).text, "a.abf; Waiting...\nCanceled!");
}

TEST(QueueEntry, WaitingEntryCancelsAndAFinishedJobIsNeverRestarted) {
    auto* waiting = new IdleJob;
    FileConverterQueueElement never(nullptr, waiting, "w");
    never.findChild<QPushButton*>("pushButton_Cancel")->click();
    EXPECT_TRUE(never.isCompleted());
    // Canceling an entry that was not started completes it without ever running its job.
    EXPECT_EQ(waiting->runs.load(), 0);

    auto* job = new IdleJob;
    FileConverterQueueElement entry(nullptr, job, "j");
    entry.start();
    job->setStop(true);
    job->wait();
    // The thread has ended, but its final report is still queued, so the entry does not yet know
    // that it is complete. A check of the completed state alone would therefore start the job
    // again.
    entry.start();  // before its final report arrived
    job->wait();
    // The stop flag is still set, so a wrongly restarted job would end at once; only the run
    // counter would reveal it, as 2.
    EXPECT_EQ(job->runs.load(), 1);
}

TEST(QueueEntry, DestroyingEndsAPausedConversion) {
    IsolatedDirs dirs;
    const std::string src = (dirs.work / "s.qrf").string();
    ASSERT_TRUE(write_capture(src, SourceFile{numbered_channels(1), 100}));
    auto* thread = new qrf2txtThread(src, (dirs.work / "s.txt").string(), {}, 0, ~0ull, 1, 0, 0);
    auto* entry = new FileConverterQueueElement(nullptr, thread, "s.txt");
    // Paused before the start, so the conversion cannot finish its 100 samples before the entry is
    // deleted.
    entry->setPause(true);
    entry->start();
    ASSERT_TRUE(wait_until([&] { return thread->isRunning(); }));
    delete entry;  // would hang on a paused thread without the stop
    SUCCEED();
}

TEST(QueueEntry, RealConversionCompletesThroughQueuedReports) {
    IsolatedDirs dirs;
    const std::string src = (dirs.work / "s.qrf").string();
    ASSERT_TRUE(write_capture(src, SourceFile{numbered_channels(2), 1000}));
    auto* thread = new qrf2txtThread(src, (dirs.work / "s.txt").string(), {}, 0, ~0ull, 1, 0, 0);
    FileConverterQueueElement entry(nullptr, thread, "s.txt");
    QSignalSpy completed(&entry, &FileConverterQueueElement::workCompleted);
    entry.start();
    // Waits for the signal and not for the thread, since the entry completes only when the queued
    // final report reaches it.
    ASSERT_TRUE(wait_until([&] { return completed.count() == 1; }));
    EXPECT_EQ(view(entry).text, "s.txt; 1000/1000; Complete!");
}

// The queue counts a file's samples alike in every format: a 1000-sample
// file reads 1000/1000 at the end of its text, capture-file and ABF export.
TEST(QueueEntry, EveryFormatCountsTheSamplesOfTheFile) {
    IsolatedDirs dirs;
    const std::string src = (dirs.work / "s.qrf").string();
    ASSERT_TRUE(write_capture(src, SourceFile{numbered_channels(2), 1000}));
    // Each format supplies a function and not a finished thread, so that a conversion is created
    // only when its turn comes and goes straight to its own entry.
    const struct {
        const char* name;
        std::function<PelmoraThread*(const std::string&)> make;
    } formats[] = {
        {"s.txt", [&](const std::string& d) { return new qrf2txtThread(src, d, {}, 0, ~0ull, 1, 0, 0); }},
        {"s2.qrf", [&](const std::string& d) { return new qrf2qrfThread(src, d, {}, 0, ~0ull, 1, 0, 0); }},
        {"s.abf", [&](const std::string& d) { return new qrf2abfThread(src, d, {}, 0, ~0ull, 1, 0, 0); }},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        FileConverterQueueElement entry(nullptr, f.make((dirs.work / f.name).string()), f.name);
        QSignalSpy completed(&entry, &FileConverterQueueElement::workCompleted);
        entry.start();
        ASSERT_TRUE(wait_until([&] { return completed.count() == 1; }));
        // The source has two channels, yet the count is 1000 and not 2000: samples are counted per
        // channel, not summed over channels.
        EXPECT_EQ(view(entry).text, QString(f.name) + "; 1000/1000; Complete!");
    }
}

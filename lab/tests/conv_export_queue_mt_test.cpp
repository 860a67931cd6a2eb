/*
 * Tests the export queue without the page around it, together with the functions that name
 * outputs, check options and build a job. startExport() takes two folders, file names and options;
 * it asks or reports through prompts, then adds one entry per accepted file to the layout, and the
 * entries' jobs run one after the other. Many tests set the paused option, which lets the first
 * job start but not finish, so the queue can be inspected in a steady state. Destroying the queue
 * stops such jobs, which is why the fixture does so before its widgets go.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>
#include <filesystem>

#include "capture_files.h"
#include "file_conversion/export_queue.h"
#include "file_conversion/file_converter_queue_element.h"
#include "file_conversion/file_converter_queue_element_widget.h"
#include "lab_test_support.h"

namespace fs = std::filesystem;

TEST(ExportChecks, DestinationNamesAndOptionChecks) {
    // Only a final .qrf in any case is removed: x.qrf.bak keeps its whole name, and so does a file
    // named just qrf, which has no dot. Format -1, the index of a combo box without a choice,
    // gives a text name.
    struct Name {
        std::string source;
        int format;
        std::string destination;
    };
    // A capture exported as a capture never takes its source's name.
    for (const Name& n : {Name{"Run7.QRF", 0, "Run7.abf"}, Name{"Run7.QRF", 1, "Run7_export.qrf"}, Name{"Run7.QRF", 2, "Run7.txt"},
                          Name{"trace", 0, "trace.abf"}, Name{"x.qrf.bak", 0, "x.qrf.bak.abf"}, Name{"a.qrf", -1, "a.txt"},
                          Name{"qrf", 1, "qrf_export.qrf"}, Name{"a.qrf", 1, "a_export.qrf"}})
        EXPECT_EQ(destination_file_name(n.source, n.format), n.destination) << n.source << " " << n.format;

    // Channel numbers start at 1 and may not exceed the file's count: "1-16" fits 16 channels, "0"
    // and "1-17" do not. A reversed range, an empty text or letters are refused, but when the
    // option is off the text is not looked at.
    struct Channels {
        bool checked;
        const char* text;
        std::uint64_t count;
        bool ok;
    };
    for (const Channels& c : {Channels{false, "zzz", 1, true}, Channels{true, "0", 16, false}, Channels{true, "a", 16, false},
                              Channels{true, "5-3", 16, false}, Channels{true, "1-16", 16, true},
                              Channels{true, "1-17", 16, false}, Channels{true, "", 16, false},
                              Channels{true, "2, 4", 4, true}}) {
        ExportOptions o;
        o.channels = c.checked;
        o.channelsText = c.text;
        EXPECT_EQ(check_channel_subset(o, c.count), c.ok) << c.text;
    }
    // The first position counts from 0 and the last is exclusive. For 100 samples "0" to "100" is
    // the whole file, "1" to "101" goes one too far, and "5" to "5" is refused because it would
    // hold no sample.
    struct Range {
        bool checked;
        const char *first, *last;
        bool ok;
    };
    for (const Range& r : {Range{false, "x", "y", true}, Range{true, "0", "1000000", false}, Range{true, "5", "5", false},
                           Range{true, "0", "100", true}, Range{true, "0", "1", true},
                           Range{true, "1", "100", true}, Range{true, "1", "101", false}, Range{true, "a", "10", false},
                           Range{true, "2", "", false}, Range{true, "-1", "10", false}}) {
        ExportOptions o;
        o.sampleRange = r.checked;
        o.sampleRangeMin = r.first;
        o.sampleRangeMax = r.last;
        EXPECT_EQ(check_sample_range(o, 100), r.ok) << r.first << ".." << r.last;
    }
    ExportOptions o;
    // Switches everything on at once to see that each text lands in its own field of the job.
    o.channels = o.sampleRange = o.decimation = o.autoSplit = o.autoSplitChannels = true;
    o.channelsText = "3, 1";
    o.sampleRangeMin = "2";
    o.sampleRangeMax = "9";
    o.decimationFactor = 4;
    o.autoSplitText = "many";
    o.autoSplitChannelsText = "5";
    const ExportJob job = export_job("s", "d", o);
    // The list comes out in ascending order, whatever order it was typed in.
    EXPECT_EQ(job.channels, (std::vector<int>{1, 3}));
    EXPECT_EQ(job.first, 2u);
    EXPECT_EQ(job.last, 9u);
    EXPECT_EQ(job.decimation, 4);
    // "many" is not a number, and the job then carries 0.
    EXPECT_EQ(job.splitSamples, 0u);
    EXPECT_EQ(job.splitChannels, 5u);
    const ExportJob plain = export_job("s", "d", ExportOptions{});
    EXPECT_TRUE(plain.channels.empty());
    // With no range chosen the end is the largest 64-bit value, so the job needs no knowledge of
    // the file's length at this point.
    EXPECT_EQ(plain.last, ~std::uint64_t(0));
    EXPECT_EQ(plain.decimation, 1);
}

// page owns layout as its parent. The queue is declared after both and so would go first in any
// case; TearDown() makes that explicit. The two path strings depend on dirs being built before
// them.
class ExportQueueTest : public ::testing::Test {
protected:
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    QWidget page;
    QVBoxLayout* layout = new QVBoxLayout(&page);
    std::unique_ptr<ExportQueue> queue;
    QString src = QString::fromStdString((dirs.work / "src").string());
    QString dst = QString::fromStdString((dirs.work / "dst").string());
    ExportOptions options;

    void SetUp() override {
        // The stretch is there before the queue is, and the queue has to insert its entries ahead
        // of it.
        layout->addStretch();
        queue = std::make_unique<ExportQueue>(&page, layout);
        fs::create_directories(dirs.work / "src");
        fs::create_directories(dirs.work / "dst");
        options.format = 2;
    }
    // Stops jobs that are still paused while the page and the scratch folders they write to exist.
    void TearDown() override { queue.reset(); }
    void source(const std::string& name, int channels, std::uint64_t samples) {
        ASSERT_TRUE(write_capture((dirs.work / "src" / name).string(), SourceFile{numbered_channels(channels), samples}));
    }
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const PromptRecord& r : prompts.shown)
            out.push_back(r.title + "|" + r.text);
        return out;
    }
    // True for an empty queue as well, so tests check the number of entries first.
    bool all_completed() {
        for (FileConverterQueueElement* e : queue->elements())
            if (!e->isCompleted())
                return false;
        return true;
    }
};

TEST_F(ExportQueueTest, JobsRunOneAtATimeInQueueOrder) {
    for (const char* name : {"a.qrf", "b.qrf", "c.qrf"})
        source(name, 2, 3000);
    // A paused first job stays running for as long as needed, which gives time to see that the
    // others have not started.
    options.paused = true;
    QSignalSpy hints(queue.get(), &ExportQueue::statusHint);
    queue->startExport(src, dst, {"a.qrf", "b.qrf", "c.qrf"}, options);
    ASSERT_EQ(queue->elements().size(), 3u);
    EXPECT_EQ(hints.count(), 3);
    ASSERT_TRUE(wait_until([&] { return queue->elements()[0]->converter()->isRunning(); }));
    // Neither running nor finished means not started; one of the two alone would not rule out a
    // job that had already ended.
    EXPECT_FALSE(queue->elements()[1]->converter()->isRunning() || queue->elements()[1]->converter()->isFinished());
    EXPECT_FALSE(queue->elements()[2]->converter()->isRunning() || queue->elements()[2]->converter()->isFinished());
    // Layout: the entries in order, the stretch last.
    ASSERT_EQ(layout->count(), 4);
    EXPECT_EQ(layout->itemAt(0)->widget(), queue->elements()[0]);
    EXPECT_NE(layout->itemAt(3)->spacerItem(), nullptr);

    // Filled by the completion handlers, which are connected before the pause is lifted so that no
    // completion is missed.
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        QObject::connect(queue->elements()[static_cast<std::size_t>(i)], &FileConverterQueueElement::workCompleted,
                         [&, i] {
                             order.push_back(i);
                             // The next job may already be running when this signal arrives, so
                             // the check starts two places on. After job 0 that is job 2; after
                             // jobs 1 and 2 nothing is left to check.
                             for (std::size_t later = static_cast<std::size_t>(i) + 2; later < 3; ++later)
                                 EXPECT_FALSE(queue->elements()[later]->converter()->isRunning());
                         });
    queue->setPause(false);
    ASSERT_TRUE(wait_until([&] { return all_completed(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        const std::string text = read_text(dirs.work / "dst" / name);
        // One line per sample: 3000 samples, 3000 newlines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3000) << name;
    }
}

TEST_F(ExportQueueTest, RefusedJobsShowTheirMessagesAndTheOthersQueue) {
    source("two.qrf", 2, 100);
    source("four.qrf", 4, 100);
    write_text(dirs.work / "src" / "bad.qrf", "not a capture file");
    options.channels = true;
    // Fits four.qrf but not two.qrf, so one option text is accepted for one file and refused for
    // another in the same call.
    options.channelsText = "3-4";
    options.paused = true;
    queue->startExport(src, dst, {"two.qrf", "four.qrf", "missing.qrf", "bad.qrf"}, options);
    const std::string base = (dirs.work / "src").string() + "/";
    // One message per refused file in the order of the names given; a missing file and an
    // unreadable one are told apart.
    EXPECT_EQ(texts(), (std::vector<QString>{
                           QString::fromStdString("Error|Channels specifed are out of range for " + base + "two.qrf."),
                           QString::fromStdString("Error|The source file doesn't exist: " + base + "missing.qrf"),
                           QString::fromStdString("Error|Unable to read the capture file: " + base + "bad.qrf")}));
    ASSERT_EQ(queue->elements().size(), 1u);

    prompts.shown.clear();
    options.channels = false;
    options.sampleRange = true;  // "0" to "1000000": beyond the file's 100 samples
    queue->startExport(src, dst, {"two.qrf"}, options);
    // Now both options are wrong. The second call reports the channels and then the samples,
    // instead of stopping at the first, which makes three messages together with the earlier call.
    options.channels = true;
    options.channelsText = "9";
    queue->startExport(src, dst, {"two.qrf"}, options);
    EXPECT_EQ(texts(), (std::vector<QString>{
                           QString::fromStdString("Error|Samples specifed are out of range for " + base + "two.qrf."),
                           QString::fromStdString("Error|Channels specifed are out of range for " + base + "two.qrf."),
                           QString::fromStdString("Error|Samples specifed are out of range for " + base + "two.qrf.")}));
    EXPECT_EQ(queue->elements().size(), 1u);

    prompts.shown.clear();
    options = ExportOptions{};
    options.format = 1;
    options.paused = true;
    // Calls the lower step directly, because startExport() derives an output name that differs
    // from the source and would not get here.
    EXPECT_FALSE(queue->queueConversion(base + "two.qrf", base + "two.qrf", options));
    EXPECT_EQ(texts(), std::vector<QString>{"Error|Source and destination files must be different."});
}

TEST_F(ExportQueueTest, QuestionsForOverwriteAndWideAbfFiles) {
    source("wide.qrf", 17, 50);
    options.paused = true;
    // One row per situation: the options, a file that may already be in the way, the answers to
    // give (0 accepts, 1 refuses), the questions expected in order, and whether a job results.
    struct Case {
        const char* what;
        int format;
        bool subset;
        bool confirm;
        const char* existing;  // a file already in the destination, if any
        const char* split;     // samples per part, if split
        std::deque<int> answers;
        std::vector<QString> titles;
        bool queued;
    };
    // Parts are numbered from 0. 50 samples in parts of 20 make 20, 20 and 10, numbered 000 to
    // 002, so an existing wide.002 part matters and wide.003 does not. For ABF, 17 channels exceed
    // the 16 of one file and make groups cg000 and cg001. The overwrite question comes before the
    // one about channels.
    const std::vector<Case> cases = {
        {"ABF, 17 channels, cancelled", 0, false, true, nullptr, nullptr, {1}, {"Warning."}, false},
        {"ABF, 17 channels, split", 0, false, true, nullptr, nullptr, {0}, {"Warning."}, true},
        {"ABF, 16 of them", 0, true, true, nullptr, nullptr, {}, {}, true},
        {"text never asks", 2, false, true, nullptr, nullptr, {}, {}, true},
        {"capture file never asks", 1, false, true, nullptr, nullptr, {}, {}, true},
        {"overwrite refused", 2, false, true, "wide.txt", nullptr, {1}, {"Overwrite?"}, false},
        {"overwrite accepted", 2, false, true, "wide.txt", nullptr, {0}, {"Overwrite?"}, true},
        {"overwrite unconfirmed", 2, false, false, "wide.txt", nullptr, {}, {}, true},
        {"text part refused", 2, false, true, "wide.001.txt", "20", {1}, {"Overwrite?"}, false},
        {"capture-file part refused", 1, false, true, "wide_export.002.qrf", "20", {1}, {"Overwrite?"}, false},
        {"ABF channel group refused", 0, false, true, "wide.cg001.abf", nullptr, {1}, {"Overwrite?"}, false},
        {"ABF sample part refused", 0, true, true, "wide.sg001.abf", "20", {1}, {"Overwrite?"}, false},
        {"ABF channel group accepted", 0, false, true, "wide.cg000.abf", nullptr, {0, 0}, {"Overwrite?", "Warning."}, true},
        {"part beyond the job", 2, false, true, "wide.003.txt", "20", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty destination; leftovers of an earlier case would raise
        // questions of their own.
        fs::remove_all(dirs.work / "dst");
        fs::create_directories(dirs.work / "dst");
        // Without an existing file this is just the folder, and it is then neither written nor
        // compared.
        const fs::path existing = dirs.work / "dst" / (c.existing ? c.existing : "");
        if (c.existing)
            write_text(existing, "old");
        prompts.shown.clear();
        prompts.answers = c.answers;
        options.format = c.format;
        options.channels = c.subset;
        // Set in every case but only in force when the subset option is on, where it brings 17
        // channels down to 16.
        options.channelsText = "1-16";
        options.confirmOverwrite = c.confirm;
        options.autoSplit = c.split != nullptr;
        options.autoSplitText = c.split ? c.split : "";
        const std::size_t before = queue->elements().size();
        queue->startExport(src, dst, {"wide.qrf"}, options);
        std::vector<QString> titles;
        for (const PromptRecord& r : prompts.shown)
            titles.push_back(r.title);
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(queue->elements().size(), before + (c.queued ? 1 : 0));
        // The question has to name the exact part that is in the way, not the plain output name.
        if (!c.titles.empty() && c.titles[0] == "Overwrite?") {
            EXPECT_EQ(prompts.shown[0].text, QString::fromStdString("The file " + existing.string() +
                                                                    " already exists.  Do you wish to overwrite it?"));
        }
        // Refusing must leave the old file alone, so the check for it may not open it for writing
        // first.
        if (c.existing && !c.queued) {
            EXPECT_EQ(read_text(existing), "old");  // neither replaced nor deleted
        }
        queue.reset();  // stops the paused jobs
        queue = std::make_unique<ExportQueue>(&page, layout);
    }
}

TEST_F(ExportQueueTest, MissingDestinationIsOfferedAndCreated) {
    const QString deep = QString::fromStdString((dirs.work / "new" / "deeper").string());
    prompts.answers = {1};
    // With no names given, only the handling of the destination folder is tested.
    queue->startExport(src, deep, {}, options);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Warning");
    EXPECT_EQ(prompts.shown[0].text, "The destination directory," + deep + "doesn't exist.\nWould you like to create it?");
    EXPECT_FALSE(fs::exists(deep.toStdString()));

    // Connected after the cancelled call, so the single signal counted belongs to the call that
    // creates the folder.
    QSignalSpy refreshed(queue.get(), &ExportQueue::destinationChanged);
    queue->startExport(src, deep, {}, options);
    EXPECT_TRUE(fs::is_directory(deep.toStdString()));
    EXPECT_TRUE(queue->elements().empty());
    EXPECT_EQ(refreshed.count(), 1);

    prompts.shown.clear();
    write_text(dirs.work / "plainfile", "x");
    // A folder cannot be made beneath a regular file, whatever the user's permissions, so creation
    // fails reliably. The offer comes first and the error second, hence two prompts.
    queue->startExport(src, QString::fromStdString((dirs.work / "plainfile" / "sub").string()), {}, options);
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1].title, "Error");
    EXPECT_TRUE(prompts.shown[1].text.startsWith(
        "\nThe destination directory doesn't exist and could not be created.\nPlease check your user permissions.\n"));
    EXPECT_GT(prompts.shown[1].text.size(), 100);
}

TEST_F(ExportQueueTest, ConstructorFailureIsShownAndNothingQueued) {
    source("a.qrf", 1, 10);
    // A folder that is not empty sits at the output's path, so the output file cannot be created
    // there and the failure comes from setting up the conversion.
    fs::create_directories(dirs.work / "dst" / "a.abf" / "inside");
    options.format = 0;
    // Switches the overwrite question off, so that the one prompt counted is the error.
    options.confirmOverwrite = false;
    queue->startExport(src, dst, {"a.qrf"}, options);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Error initiating conversion.");
    EXPECT_FALSE(prompts.shown[0].text.isEmpty());
    EXPECT_TRUE(queue->elements().empty());
}

TEST_F(ExportQueueTest, CleanQueueKeepsTheRunningJob) {
    for (const char* name : {"a.qrf", "b.qrf", "c.qrf"})
        source(name, 1, 2000);
    queue->startExport(src, dst, {"a.qrf", "b.qrf"}, options);
    ASSERT_TRUE(wait_until([&] { return all_completed(); }));
    options.paused = true;
    queue->startExport(src, dst, {"c.qrf"}, options);
    ASSERT_EQ(queue->elements().size(), 3u);
    // The finished entries are still in front, so the paused job is the third.
    FileConverterQueueElement* running = queue->elements()[2];
    ASSERT_TRUE(wait_until([&] { return running->converter()->isRunning(); }));
    queue->cleanUp();
    ASSERT_EQ(queue->elements().size(), 1u);
    // Comparing the pointer shows that the same entry survived, not just that one is left.
    EXPECT_EQ(queue->elements()[0], running);
    // The remaining entry and the stretch: the removed entries must leave the layout too, not only
    // the queue's list.
    EXPECT_EQ(layout->count(), 2);
    // The queue's destruction stops the paused job.
}

// Reverses the usual order of destruction, which the fixture cannot do because its page is a plain
// member. The page is on the heap and goes first; the queue, a local, outlives the widgets it put
// there.
TEST(ExportQueueLifetime, PageDestroyedBeforeTheQueue) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    fs::create_directories(dirs.work / "dst");
    ASSERT_TRUE(write_capture((dirs.work / "a.qrf").string(), SourceFile{numbered_channels(1), 100}));
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    ExportQueue queue(page, layout);
    ExportOptions options;
    options.format = 2;
    options.paused = true;
    queue.startExport(QString::fromStdString(dirs.work.string()), QString::fromStdString((dirs.work / "dst").string()),
                      {"a.qrf"}, options);
    ASSERT_EQ(queue.elements().size(), 1u);
    delete page;  // deletes the entry, which stops its paused job
    // The queue must have dropped its pointer to the deleted entry, since its own destruction at
    // the end of the test still works on what is in this list.
    EXPECT_TRUE(queue.elements().empty());
}

// The export page's queue: checks each selected capture file against the
// export options, asks the questions they call for, creates the converter
// thread of the chosen format inside a queue entry, and runs the entries one
// at a time in the order they were queued. The page hands it its option
// values and the layout the entries stack in; it stays the entries' parent.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

class FileConverterQueueElement;
class PelmoraThread;
class QVBoxLayout;
class QWidget;

// The values of the page's export options.
struct ExportOptions {
    int format = 0;  // 0 ABF, 1 capture file, anything else text
    bool channels = false;
    QString channelsText = QStringLiteral("1, 3-5, 7, 9-11");
    bool sampleRange = false;
    QString sampleRangeMin = QStringLiteral("0");
    QString sampleRangeMax = QStringLiteral("1000000");
    bool decimation = false;
    int decimationFactor = 1;
    bool autoSplit = false;
    QString autoSplitText = QStringLiteral("1000000");
    bool autoSplitChannels = false;
    QString autoSplitChannelsText = QStringLiteral("1");
    bool confirmOverwrite = true;
    bool paused = false;  // the Pause button is down
};

// The eight arguments of a job, in the converters' order.
struct ExportJob {
    std::string source;
    std::string destination;
    std::vector<int> channels;  // counted from 1; empty: every channel
    std::uint64_t first = 0;
    std::uint64_t last = ~std::uint64_t(0);
    int decimation = 1;
    std::uint64_t splitSamples = 0;
    std::uint64_t splitChannels = 0;
};

// "abf", "qrf" or "txt" for a format index.
std::string export_extension(int format);
// A source file name (no directory) as its export is named: a ".qrf" ending
// (any case) gets the format's extension, any other name has it appended.
std::string destination_file_name(const std::string& source_name, int format);
// The two checks made before a job is queued.
bool check_channel_subset(const ExportOptions& options, std::uint64_t channel_count);
bool check_sample_range(const ExportOptions& options, std::uint64_t sample_count);
// The job's arguments from the options.
ExportJob export_job(const std::string& source, const std::string& destination, const ExportOptions& options);
// Every file the job's converter writes, named as the threads name their
// parts (split by samples and, for ABF, by channel groups); the source's
// channel and sample counts as its header gives them.
std::vector<std::string> export_output_names(int format, const ExportJob& job, std::uint64_t channel_count,
                                             std::uint64_t sample_count);
// A new converter thread of the format (may throw, see qrf2abfThread).
PelmoraThread* make_converter(int format, const ExportJob& job);

class ExportQueue : public QObject {
    Q_OBJECT
public:
    // page: parent of the entries and of every box; layout: where entries
    // stack, ending with a spacer that stays below them.
    ExportQueue(QWidget* page, QVBoxLayout* layout);
    // Stops and deletes every entry, first to last. An entry the page
    // deletes first (as its child) leaves the queue.
    ~ExportQueue() override;

    // Start Export: offers to create a missing destination directory, queues
    // one job per selected file name (in order), then starts the next job.
    void startExport(const QString& source_directory, const QString& destination_directory,
                     const QStringList& selected_names, const ExportOptions& options);
    // Checks and queues one job; true when it was queued.
    bool queueConversion(const std::string& source, const std::string& destination, const ExportOptions& options);
    // Pause button: every entry, completed ones included.
    void setPause(bool paused);
    // Clean Queue: deletes the completed entries.
    void cleanUp();

    const std::vector<FileConverterQueueElement*>& elements() const { return queueElements; }
    std::uint64_t channelCount = 0;
    std::uint64_t sampleCount = 0;

public slots:
    // Starts the first entry that is not completed, then announces the
    // destination folder's change.
    void processQueue();

signals:
    void statusHint(QString source_path);
    void destinationChanged();

private:
    void startNext();

    QWidget* page;
    QVBoxLayout* layout;
    std::vector<FileConverterQueueElement*> queueElements;
};

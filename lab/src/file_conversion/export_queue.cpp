/*
 * Turns the export page's option values into queued converter threads. The free functions hold the
 * rules that need no window: how an export is named, whether channels and range fit the source,
 * and which files a job will write. startExport passes each selected name to queueConversion,
 * which checks, asks, builds the converter and wraps it in an entry. processQueue starts the first
 * unfinished entry, and an entry's workCompleted signal leads back to it. The names predicted here
 * must match those the threads build, or the overwrite question would miss a file.
 */
#include "file_conversion/export_queue.h"

#include <QSpacerItem>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <utility>
#include <stdexcept>
#include <system_error>

#include "file_conversion/file_converter_queue_element.h"
#include "file_conversion/file_converter_queue_element_widget.h"
#include "shell/helpers.h"
#include "shell/prompts.h"

namespace {

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// missing.
bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool ends_with_qrf(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    // The step through unsigned char is needed because std::tolower is undefined for the negative
    // values a signed char can hold.
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".qrf";
}

// Empty, malformed or overflowing text gives 0, which a job takes as no split asked for, so a bad
// split entry does not refuse the job.
std::uint64_t number_or_zero(const QString& text) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

// An unknown format falls back to text here as it does in make_converter. The two switches must
// keep the same numbering, or a file would carry another format's extension.
std::string export_extension(int format) {
    switch (format) {
    case 0: return "abf";
    case 1: return "qrf";
    default: return "txt";
    }
}

// With format 0, "run.QRF" becomes "run.abf" and "run.dat" becomes "run.dat.abf". With format 1,
// "run.qrf" becomes "run_export.qrf".
std::string destination_file_name(const std::string& source_name, int format) {
    const std::string extension = export_extension(format);
    // A capture file exported as one gets a name of its own, so that an
    // export into the source's folder never names the source.
    const std::string tag = extension == "qrf" ? "_export" : "";
    if (ends_with_qrf(source_name))
        return source_name.substr(0, source_name.size() - 4) + tag + "." + extension;
    return source_name + tag + "." + extension;
}

bool check_channel_subset(const ExportOptions& options, std::uint64_t channel_count) {
    if (!options.channels)
        return true;
    const std::vector<int> list = parse_channel_list(options.channelsText, 0);
    // An empty list in ExportJob means every channel, so text that yields no numbers has to fail
    // here instead of exporting the whole file.
    if (list.empty())
        return false;
    for (int k : list)
        if (k < 1 || static_cast<std::uint64_t>(k) > channel_count)
            return false;
    return true;
}

// With 1000 samples, 0 to 1000 passes as the whole file, while 0 to 1001, 5 to 5 and text that
// does not parse are refused.
bool check_sample_range(const ExportOptions& options, std::uint64_t sample_count) {
    if (!options.sampleRange)
        return true;
    bool ok_first = false, ok_last = false;
    const std::uint64_t first = options.sampleRangeMin.toULongLong(&ok_first, 10);
    const std::uint64_t last = options.sampleRangeMax.toULongLong(&ok_last, 10);
    if (!ok_first || !ok_last)
        return false;
    // Positions count from 0; last is the end of the range (exclusive).
    return first < last && last <= sample_count;
}

// Options that are switched off leave the defaults of ExportJob in place. The range texts are
// converted without a look at the outcome, and text that fails to parse would become 0, so
// check_sample_range has to pass first, as it does in queueConversion.
ExportJob export_job(const std::string& source, const std::string& destination, const ExportOptions& options) {
    ExportJob job;
    job.source = source;
    job.destination = destination;
    if (options.channels)
        job.channels = parse_channel_list(options.channelsText, 0);
    if (options.sampleRange) {
        job.first = options.sampleRangeMin.toULongLong(nullptr, 10);
        job.last = options.sampleRangeMax.toULongLong(nullptr, 10);
    }
    if (options.decimation)
        job.decimation = options.decimationFactor;
    if (options.autoSplit)
        job.splitSamples = number_or_zero(options.autoSplitText);
    if (options.autoSplitChannels)
        job.splitChannels = number_or_zero(options.autoSplitChannelsText);
    return job;
}

std::vector<std::string> export_output_names(int format, const ExportJob& j, std::uint64_t channel_count,
                                             std::uint64_t sample_count) {
    // The cut to the source's length and the lowest decimation of 1 repeat what
    // ConverterThread::openSource does, so that part_count gets the same numbers in both places.
    const std::uint64_t last = std::min(j.last, sample_count);
    const auto decimation = static_cast<std::uint32_t>(j.decimation > 0 ? j.decimation : 1);
    const std::uint64_t parts = part_count(j.first, last, decimation, j.splitSamples);
    std::vector<std::string> names;
    if (format != 0) {
        // The text and capture threads open a file only inside their loop over a nonempty range.
        // The ABF converter creates its files in the constructor even for an empty range, so this
        // test must not cover format 0.
        if (last <= j.first)
            return names;
        if (j.splitSamples == 0)
            return {j.destination};
        // Once a split is asked for, even a single part is numbered. "run.txt" with samples 0 to
        // 10, decimation 1 and a split of 4 gives run.000.txt, run.001.txt and run.002.txt.
        const char* pattern = format == 1 ? "%03d.qrf" : "%03d.txt";
        for (std::uint64_t p = 0; p < parts; ++p)
            names.push_back(replace_extension_tail(j.destination, numbered_suffix(pattern, p)));
        return names;
    }
    const std::uint64_t channels = j.channels.empty() ? channel_count : j.channels.size();
    const std::uint64_t per_group = j.splitChannels == 0 || j.splitChannels > qrf2abfThread::max_group_channels
                                        ? qrf2abfThread::max_group_channels
                                        : j.splitChannels;
    // Rounded up so that a partly filled group counts: 20 channels in groups of 8 give (20 + 7) /
    // 8 = 3.
    const std::uint64_t groups = (channels + per_group - 1) / per_group;
    const std::uint64_t sample_groups = j.splitSamples == 0 ? 1 : parts;
    // ABF names get a tag only where there is more than one group or part. Two groups of two parts
    // turn "run.abf" into run.cg000.sg000.abf, run.cg000.sg001.abf, run.cg001.sg000.abf and
    // run.cg001.sg001.abf.
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::string group_name =
            groups > 1 ? replace_extension_tail(j.destination, numbered_suffix("cg%03d.abf", g)) : j.destination;
        for (std::uint64_t p = 0; p < sample_groups; ++p)
            names.push_back(sample_groups > 1 ? replace_extension_tail(group_name, numbered_suffix("sg%03d.abf", p))
                                              : group_name);
    }
    return names;
}

// The ABF converter opens the source and creates its outputs in its constructor, so its errors can
// throw from here. The other two open the source in run() and report through emitError.
PelmoraThread* make_converter(int format, const ExportJob& j) {
    switch (format) {
    case 0:
        return new qrf2abfThread(j.source, j.destination, j.channels, j.first, j.last, j.decimation, j.splitSamples,
                                 j.splitChannels);
    case 1:
        return new qrf2qrfThread(j.source, j.destination, j.channels, j.first, j.last, j.decimation, j.splitSamples,
                                 j.splitChannels);
    default:
        return new qrf2txtThread(j.source, j.destination, j.channels, j.first, j.last, j.decimation, j.splitSamples,
                                 j.splitChannels);
    }
}

ExportQueue::ExportQueue(QWidget* page, QVBoxLayout* layout) : page(page), layout(layout) {}

ExportQueue::~ExportQueue() {
    // Deleting an entry fires its destroyed signal, whose handler erases from queueElements.
    // Taking the list out first keeps that handler off the vector this loop walks.
    const std::vector<FileConverterQueueElement*> entries = std::exchange(queueElements, {});
    for (FileConverterQueueElement* entry : entries)
        delete entry;
}

void ExportQueue::startExport(const QString& source_directory, const QString& destination_directory,
                              const QStringList& selected_names, const ExportOptions& options) {
    const std::string destination = destination_directory.toStdString();
    if (!path_exists(destination)) {
        const int answer = prompts().message(
            page, Prompts::Icon::Question, QStringLiteral("Warning"),
            QStringLiteral("The destination directory,") + destination_directory +
                QStringLiteral("doesn't exist.\nWould you like to create it?"),
            {QStringLiteral("Create directory"), QStringLiteral("Cancel")}, 0, 1);
        if (answer != 0)
            return;
        std::error_code error;
        std::filesystem::create_directories(destination, error);
        if (error || !path_exists(destination)) {
            // create_directories can report no error while the path is still absent. A code is put
            // in so that the message has a reason to show.
            if (!error)
                error = std::make_error_code(std::errc::no_such_file_or_directory);
            informationOk(nullptr, QStringLiteral("Error"),
                          QStringLiteral("\nThe destination directory doesn't exist and could not be created.\n"
                                         "Please check your user permissions.\n") +
                              QString::fromStdString(error.message()));
            return;
        }
    }
    for (const QString& name : selected_names) {
        const std::string source = (source_directory + "/" + name).toStdString();
        const std::string target =
            destination + "/" + destination_file_name(name.toStdString(), options.format);
        // A refused file does not hold up the names after it.
        queueConversion(source, target, options);
    }
    processQueue();
}

bool ExportQueue::queueConversion(const std::string& source, const std::string& destination,
                                  const ExportOptions& options) {
    const QString source_text = QString::fromStdString(source);
    if (!path_exists(source)) {
        informationOk(page, QStringLiteral("Error"), QStringLiteral("The source file doesn't exist: ") + source_text);
        return false;
    }
    // This compares the text of the paths. Two spellings of one file are caught later by same_file
    // in the converters.
    if (source == destination) {
        informationOk(page, QStringLiteral("Error"), QStringLiteral("Source and destination files must be different."));
        return false;
    }
    int reader = -1;
    qrf_file_info info{};
    const bool readable = qrfr_open(&reader, source.c_str()) == QRF_OK && qrfr_get_info(reader, &info) == QRF_OK;
    // The handle can be open even though reading the header failed, so closing depends on reader
    // and not on readable.
    if (reader >= 0)
        qrfr_close(reader);
    if (!readable) {
        informationOk(page, QStringLiteral("Error"), QStringLiteral("Unable to read the capture file: ") + source_text);
        return false;
    }
    // These members describe the last source that could be read, even if its job is refused
    // further down.
    channelCount = info.channels;
    sampleCount = info.total_samples;

    // The verdict is held back until the range has been checked too, so a file with both problems
    // gets both messages.
    const bool channels_ok = check_channel_subset(options, channelCount);
    if (!channels_ok)
        prompts().standard(page, Prompts::Icon::Information, QStringLiteral("Error"),
                           QStringLiteral("Channels specifed are out of range for ") + source_text + ".",
                           QMessageBox::Ok, QMessageBox::Ok);
    if (!check_sample_range(options, sampleCount)) {
        prompts().standard(page, Prompts::Icon::Information, QStringLiteral("Error"),
                           QStringLiteral("Samples specifed are out of range for ") + source_text + ".",
                           QMessageBox::Ok, QMessageBox::Ok);
        return false;
    }
    if (!channels_ok)
        return false;
    emit statusHint(source_text);

    // Every existing output file is asked about before the converter is made
    // (the ABF one replaces its files at once).
    if (options.confirmOverwrite) {
        const ExportJob job = export_job(source, destination, options);
        for (const std::string& name : export_output_names(options.format, job, channelCount, sampleCount)) {
            if (!path_exists(name))
                continue;
            const int answer = prompts().message(
                page, Prompts::Icon::Question, QStringLiteral("Overwrite?"),
                QStringLiteral("The file ") + QString::fromStdString(name) +
                    QStringLiteral(" already exists.  Do you wish to overwrite it?"),
                {QStringLiteral("Overwite"), QStringLiteral("Cancel")}, 0, 1);
            // Cancelling on one existing name gives up the whole job, its other parts included.
            if (answer != 0)
                return false;
        }
    }
    const std::uint64_t exported =
        options.channels ? parse_channel_list(options.channelsText, 0).size() : channelCount;
    // The answer is not passed on. The converter cuts the channels into groups by its own limit
    // anyway, so the question decides only whether the job goes ahead.
    if (exported > 16 && options.format == 0) {
        const int answer = prompts().message(
            page, Prompts::Icon::Question, QStringLiteral("Warning."),
            QStringLiteral("The ABF file format only supports up to 16 channels.\nWould you like to automatically "
                           "split the channels into groups of 16 and create multiple files?\nThe output files will "
                           "have a .cgNNN.abf suffix added."),
            {QStringLiteral("Automatically split files."), QStringLiteral("Cancel")}, 0, 1);
        if (answer != 0)
            return false;
    }

    PelmoraThread* thread = nullptr;
    try {
        thread = make_converter(options.format, export_job(source, destination, options));
    } catch (const std::exception& e) {
        informationOk(page, QStringLiteral("Error initiating conversion."), QString::fromLocal8Bit(e.what()));
        return false;
    }
    // A part that could not be opened does not make the constructor throw. The job is still queued
    // after these messages, and its thread ends when it reaches such a part.
    if (auto* abf = qobject_cast<qrf2abfThread*>(thread))
        for (const std::string& text : abf->setupErrors())
            prompts().message(nullptr, Prompts::Icon::Warning, QStringLiteral("Error"), QString::fromStdString(text),
                              {QStringLiteral("Ok")}, 0, 0);

    auto* entry = new FileConverterQueueElement(page, thread, destination);
    queueElements.push_back(entry);
    if (layout) {
        layout->addWidget(entry, 0);
        // The trailing spacer goes back below the new entry.
        for (int i = layout->count() - 1; i >= 0; --i)
            if (QSpacerItem* spacer = layout->itemAt(i)->spacerItem()) {
                layout->takeAt(i);
                layout->addItem(spacer);
                // Moving the spacer has changed the indexes, so the walk must end here.
                break;
            }
    }
    connect(entry, &FileConverterQueueElement::workCompleted, this, &ExportQueue::processQueue);
    // The page may delete its children (the entries) before the queue.
    connect(entry, &QObject::destroyed, this, [this, entry] {
        // The entry is only compared, not used: its own destructor has already finished when
        // QObject sends destroyed.
        queueElements.erase(std::remove(queueElements.begin(), queueElements.end(), entry), queueElements.end());
    });
    // setPause reaches only entries already queued, so a new one has to take over the button's
    // state here.
    entry->setPause(options.paused);
    return true;
}

// If an export is added while an entry is still working, that entry is the first one not
// completed, and start() is called on it again.
void ExportQueue::startNext() {
    for (FileConverterQueueElement* entry : queueElements)
        if (!entry->isCompleted()) {
            entry->start();
            return;
        }
}

void ExportQueue::processQueue() {
    startNext();
    emit destinationChanged();
}

void ExportQueue::setPause(bool paused) {
    for (FileConverterQueueElement* entry : queueElements)
        entry->setPause(paused);
}

void ExportQueue::cleanUp() {
    // Walking from the back keeps the indexes still to be visited valid after an erase. The entry
    // leaves the vector before it is deleted, so the destroyed handler finds nothing more to
    // remove.
    for (std::size_t i = queueElements.size(); i-- > 0;) {
        FileConverterQueueElement* entry = queueElements[i];
        if (!entry->isCompleted())
            continue;
        queueElements.erase(queueElements.begin() + static_cast<std::ptrdiff_t>(i));
        if (layout)
            layout->removeWidget(entry);
        delete entry;
    }
}

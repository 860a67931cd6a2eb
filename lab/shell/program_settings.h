// The program's persistent settings and the settings file ".pelmora_lab.cfg".
// The working-directory copy is read first and wins over the home copy, which
// wins over the command line; only the home copy is ever written, and values
// that came from the working-directory copy are not written into it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class ProgramSettings {
public:
    ProgramSettings();
    ProgramSettings(int argc, char** argv);

    // Reads defaults, both files and the command line, checks the directories
    // and saves the home copy. Problems are shown in boxes titled
    // "Amplifier Configuration"; nothing is thrown.
    void load(int argc, char** argv);

    // Writes the twelve lines of the home copy. Returns false, after a
    // warning box, when the file cannot be written.
    bool save();

    // Every field but input_file, prompt_on_exit and plot_full_mode.
    void setDefaults();

    // Replaces each missing directory (and a missing protocol file) by its
    // default; returns true when a directory was replaced.
    bool validateDirectories();

    std::string getUserDirectory() const;

    bool getStartupWithFirstAmp() const { return startup_with_first_amp; }
    void setStartupWithFirstAmp(bool v) { startup_with_first_amp = v; }
    void setCustomUserDirectory(bool use, const std::string& directory) {
        use_custom_user_directory = use;
        custom_user_directory = directory;
    }
    std::string getExportSourceDirectory() const { return qrf_export_source_directory; }
    void setExportSourceDirectory(const std::string& v) { qrf_export_source_directory = v; }
    std::string getExportDestinationDirectory() const { return qrf_export_destination_directory; }
    void setExportDestinationDirectory(const std::string& v) { qrf_export_destination_directory = v; }
    std::string getProtocolFilename() const { return protocol_filename; }
    void setProtocolFilename(const std::string& v) { protocol_filename = v; }
    // The capture naming (directory, mode, custom prefix) is read by the
    // acquisition thread at each run while the naming dialog sets it: locked.
    std::string getRecordDirectory() const {
        std::lock_guard lock(naming_lock.mutex);
        return record_directory;
    }
    void setRecordDirectory(const std::string& v) {
        std::lock_guard lock(naming_lock.mutex);
        record_directory = v;
    }
    // The acquisition thread reads and halves the display window while the
    // window's controls set it.
    double getDisplayWindow() const { return std::atomic_ref<double>(const_cast<double&>(display_window)).load(); }
    void setDisplayWindow(double v) { std::atomic_ref<double>(display_window).store(v); }
    int getFilenameOutputMode() const {
        std::lock_guard lock(naming_lock.mutex);
        return filename_output_mode;
    }
    void setFilenameOutputMode(int v) {
        std::lock_guard lock(naming_lock.mutex);
        filename_output_mode = v;
    }
    std::string getFilenameCustom() const {
        std::lock_guard lock(naming_lock.mutex);
        return filename_custom;
    }
    void setFilenameCustom(const std::string& v) {
        std::lock_guard lock(naming_lock.mutex);
        filename_custom = v;
    }
    // The three naming settings read or set together, never half of a change.
    struct CaptureNaming {
        std::string directory;
        int mode = 0;
        std::string custom;
    };
    CaptureNaming getCaptureNaming() const {
        std::lock_guard lock(naming_lock.mutex);
        return {record_directory, filename_output_mode, filename_custom};
    }
    void setCaptureNaming(const CaptureNaming& naming) {
        std::lock_guard lock(naming_lock.mutex);
        record_directory = naming.directory;
        filename_output_mode = naming.mode;
        filename_custom = naming.custom;
    }
    int getPromptOnExit() const { return prompt_on_exit; }
    void setPromptOnExit(int v) { prompt_on_exit = v; }
    int getPlotFullMode() const { return plot_full_mode; }
    void setPlotFullMode(int v) { plot_full_mode = v; }
    std::string getInputFile() const { return input_file; }

    // The settings-file text of the current values: twelve "key = value"
    // lines, strings escaped so that they read back unchanged.
    std::string fileText() const;

private:
    std::string input_file;
    bool use_custom_user_directory = false;
    std::string custom_user_directory;
    bool startup_with_first_amp = false;
    alignas(std::atomic_ref<double>::required_alignment) double display_window = 2.0;
    std::string qrf_export_source_directory;
    std::string qrf_export_destination_directory;
    std::string protocol_filename;
    std::string record_directory;
    int filename_output_mode = 0;
    std::string filename_custom;
    int prompt_on_exit = 1;
    // Guards the three naming fields against the acquisition thread; a copy
    // of the settings gets its own.
    struct NamingLock {
        std::mutex mutex;
        NamingLock() = default;
        NamingLock(const NamingLock&) {}
        NamingLock& operator=(const NamingLock&) { return *this; }
    };
    mutable NamingLock naming_lock;
    int plot_full_mode = 0;

    // Value texts given by the working-directory copy, and the values the
    // other sources gave for the same keys; save writes the latter while the
    // field still holds the former.
    std::map<std::string, std::string> local_values;
    std::map<std::string, std::string> home_values;

    std::map<std::string, std::string> valueTexts() const;
};

// "<home>/.pelmora_lab.cfg", "<working directory>/.pelmora_lab.cfg" and
// "<home>/PelmoraLab".
std::string settings_file_path();
std::string local_settings_file_path();
std::string default_user_directory();

// The escaping of string values in the settings file: '%', '#', line ends and
// blanks or tabs at either end become "%XX"; unescape reverses exactly these.
std::string escape_setting(const std::string& value);
std::string unescape_setting(const std::string& text);

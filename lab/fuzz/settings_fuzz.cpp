// Fuzz target: the settings file ".pelmora_lab.cfg" through ProgramSettings::load,
// in a home and a working directory of its own. The input up to its first
// NUL byte is the home copy, the part up to a second NUL (when there is a
// NUL) the working-directory copy, the rest the command-line arguments, one a
// line. Loading must return, with at most its error box and
// the box on where the files go; without a working-directory copy, the home copy it
// writes must load again without a box to the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/program_settings.h"
#include "shell/prompts.h"

namespace fs = std::filesystem;

namespace {

// Answers every box and dialog at once and counts the boxes.
class CountingPrompts final : public Prompts {
public:
    int boxes = 0;
    int message(QWidget*, Icon, const QString&, const QString&, const QStringList&, int, int escape) override {
        ++boxes;
        return escape;
    }
    QMessageBox::StandardButton standard(QWidget*, Icon, const QString&, const QString&, QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton default_button) override {
        ++boxes;
        return default_button;
    }
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    QString existingDirectory(QWidget*, const QString&, const QString&) override { return {}; }
};

struct Dirs {
    fs::path root = fs::temp_directory_path() / ("pelmora_settings_fuzz_" + std::to_string(::getpid()));
    fs::path home = root / "home";
    fs::path work = root / "work";
    Dirs() {
        fs::create_directories(home);
        fs::create_directories(work);
        ::setenv("HOME", home.c_str(), 1);
        fs::current_path(work);
    }
    ~Dirs() {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(root, ec);
    }
};

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Dirs dirs;
    static CountingPrompts prompts;
    setPrompts(&prompts);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    const std::size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
    write(dirs.home / ".pelmora_lab.cfg", input.substr(0, first));
    std::error_code ec;
    fs::remove(dirs.work / ".pelmora_lab.cfg", ec);
    if (first != std::string::npos)
        write(dirs.work / ".pelmora_lab.cfg",
              input.substr(first + 1, second == std::string::npos ? second : second - first - 1));
    std::vector<std::string> arguments{"PelmoraLab"};
    for (std::size_t at = second; at != std::string::npos && at < input.size();) {
        const std::size_t end = input.find('\n', at + 1);
        arguments.push_back(input.substr(at + 1, end == std::string::npos ? end : end - at - 1));
        at = end;
    }
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    prompts.boxes = 0;
    std::string saved;
    {
        ProgramSettings settings(static_cast<int>(arguments.size()), argv.data());
        if (prompts.boxes > 2) std::abort();  // the error box and the folders box
        saved = settings.fileText();
    }
    if (first == std::string::npos) {
        // What load wrote reads back as it stands.
        prompts.boxes = 0;
        ProgramSettings again;
        if (prompts.boxes != 0 || again.fileText() != saved) std::abort();
    }
    return 0;
}

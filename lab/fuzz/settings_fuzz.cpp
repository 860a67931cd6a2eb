// Fuzz target: the settings file ".pelmora_lab.cfg" through ProgramSettings::load,
// in a home and a working directory of its own. The input up to its first
// NUL byte is the home copy, the rest (when there is a NUL) the
// working-directory copy. Loading must return, with at most its error box and
// "Amplifier configured."; the home copy it writes must load again without a
// box to the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
    const std::size_t nul = input.find('\0');
    write(dirs.home / ".pelmora_lab.cfg", input.substr(0, nul));
    std::error_code ec;
    fs::remove(dirs.work / ".pelmora_lab.cfg", ec);
    if (nul != std::string::npos) write(dirs.work / ".pelmora_lab.cfg", input.substr(nul + 1));

    prompts.boxes = 0;
    std::string saved;
    {
        ProgramSettings settings;
        if (prompts.boxes > 2) std::abort();  // the error box and "Amplifier configured."
        saved = settings.fileText();
    }
    if (nul == std::string::npos) {
        // What load wrote reads back as it stands.
        prompts.boxes = 0;
        ProgramSettings again;
        if (prompts.boxes != 0 || again.fileText() != saved) std::abort();
    }
    return 0;
}

// Test helpers for the program: recorded prompts and an isolated home and
// working directory.
#pragma once

#include <dlfcn.h>

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolButton>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <cstdlib>

#include "shell/prompts.h"

struct PromptRecord {
    QString title;
    QString text;
    QStringList buttons;
    Prompts::Icon icon = Prompts::Icon::Information;
    // Of a box with button texts: the button Enter chooses and the one
    // Escape chooses (-1: none).
    int default_button = -1;
    int escape_button = -1;
};

// Records every box and dialog and answers from a script: each answer is the
// index of a button (or a standard button); without a script the default.
class RecordingPrompts : public Prompts {
public:
    RecordingPrompts() { setPrompts(this); }
    ~RecordingPrompts() override { setPrompts(nullptr); }

    std::vector<PromptRecord> shown;
    std::deque<int> answers;
    std::function<void(const PromptRecord&)> on_show;
    QString file_answer;

    int message(QWidget*, Icon icon, const QString& title, const QString& text, const QStringList& buttons,
                int default_button, int escape_button) override {
        PromptRecord r{title, text, buttons, icon};
        r.default_button = default_button;
        r.escape_button = escape_button;
        record(r);
        return next(default_button);
    }
    QMessageBox::StandardButton standard(QWidget*, Icon icon, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons, QMessageBox::StandardButton def) override {
        record({title, text, {}, icon});
        return static_cast<QMessageBox::StandardButton>(next(def));
    }
    QString openFileName(QWidget*, const QString& caption, const QString&, const QString&) override {
        record({caption, {}, {}});
        return file_answer;
    }
    QString saveFileName(QWidget*, const QString& caption, const QString&, const QString&) override {
        record({caption, {}, {}});
        return file_answer;
    }
    QString existingDirectory(QWidget*, const QString& caption, const QString&) override {
        record({caption, {}, {}});
        return file_answer;
    }

private:
    void record(const PromptRecord& r) {
        shown.push_back(r);
        if (on_show) on_show(r);
    }
    int next(int fallback) {
        if (answers.empty()) return fallback;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Answers message boxes by title; boxes of other titles as RecordingPrompts does.
class TitledPrompts : public RecordingPrompts {
public:
    std::map<QString, int> by_title;
    int message(QWidget* p, Icon i, const QString& title, const QString& text, const QStringList& buttons, int d,
                int e) override {
        const int answer = RecordingPrompts::message(p, i, title, text, buttons, d, e);
        auto it = by_title.find(title);
        return it == by_title.end() ? answer : it->second;
    }
};

// A fresh home directory and working directory for one test (each test runs
// in its own process, so the environment is not restored).
class IsolatedDirs {
public:
    IsolatedDirs() {
        home = std::filesystem::path(dir.path().toStdString()) / "home";
        work = std::filesystem::path(dir.path().toStdString()) / "work";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(work);
        setenv("HOME", home.c_str(), 1);
        std::filesystem::current_path(work);
    }
    QTemporaryDir dir;
    std::filesystem::path home;
    std::filesystem::path work;
};

// The simulated FPGA boards' library once the amplifier library has loaded it
// (from beside itself), else null; the caller closes what it gets.
inline void* loaded_sim_library() {
    if (void* lib = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD)) return lib;
    // Some runtimes (ThreadSanitizer's) find a loaded library by its path only.
    Dl_info info{};
    void* amp_function = dlsym(RTLD_DEFAULT, "pelmora_get_hw_props");
    if (!amp_function || !dladdr(amp_function, &info) || !info.dli_fname) return nullptr;
    std::error_code ec;
    const std::filesystem::path amp = std::filesystem::weakly_canonical(info.dli_fname, ec);
    if (ec) return nullptr;
    return dlopen((amp.parent_path() / "libokFrontPanel.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
}

// Points the simulated FPGA boards at a device file (nullptr: the default
// 16-channel board). The board library reads it at its first use in the
// process; once it is loaded, its boards are rebuilt here, so that the change
// holds whatever earlier tests of the process enumerated.
inline void use_sim_config(const char* file) {
    if (file)
        setenv("PELMORA_SIM_CONFIG", file, 1);
    else
        unsetenv("PELMORA_SIM_CONFIG");
    if (void* lib = loaded_sim_library()) {
        if (auto reload = reinterpret_cast<int (*)()>(dlsym(lib, "pelmoraSim_Reload"))) reload();
        dlclose(lib);
    }
}

// Sets a setting of the simulated FPGA board `serial` (frontpanel_sim.h);
// true when the board took it.
inline bool set_sim_board(const std::string& serial, const char* name, double value) {
    bool done = false;
    if (void* lib = loaded_sim_library()) {
        if (auto set = reinterpret_cast<int (*)(const char*, const char*, double)>(dlsym(lib, "pelmoraSim_Set")))
            done = set(serial.c_str(), name, value) == 0;
        dlclose(lib);
    }
    return done;
}

// A state of the simulated FPGA board `serial` (frontpanel_sim.h); -1 when unknown.
inline double get_sim_board(const std::string& serial, const char* name) {
    double value = -1;
    if (void* lib = loaded_sim_library()) {
        if (auto get = reinterpret_cast<double (*)(const char*, const char*)>(dlsym(lib, "pelmoraSim_Get")))
            value = get(serial.c_str(), name);
        dlclose(lib);
    }
    return value;
}

// Holds the clock of the simulated board `serial` at a sample row until it
// is raised or released, however the test ends. A held stream delivers
// nothing past the row and a stop waits for the read in progress: the hold
// is raised or released before the acquisition stops.
class SimBoardHold {
public:
    SimBoardHold(std::string serial, unsigned long long row) : serial_(std::move(serial)) { hold(row); }
    ~SimBoardHold() { release(); }
    SimBoardHold(const SimBoardHold&) = delete;
    SimBoardHold& operator=(const SimBoardHold&) = delete;
    bool hold(unsigned long long row) { return set_sim_board(serial_, "hold_row", static_cast<double>(row)); }
    void release() { set_sim_board(serial_, "hold_row", -1); }

private:
    std::string serial_;
};

// A sanitized program reads a wide board more slowly: the simulated board
// `serial` then streams at `percent` of its speed, so that its FIFO does not
// overflow; other builds leave it at full speed. True when the board took it.
inline bool slow_board_when_sanitized(const char* serial, double percent = 25) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return set_sim_board(serial, "speed", percent);
#else
    (void)serial;
    (void)percent;
    return true;
#endif
}

// Makes the simulated amplifier library find no amplifier.
inline void use_no_amplifiers(const IsolatedDirs& dirs) {
    const std::string file = dirs.dir.path().toStdString() + "/no_amplifiers.conf";
    std::ofstream(file) << "";
    use_sim_config(file.c_str());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Readable failure output for Qt texts.
// The texts of the shown labels and buttons under root that their widgets
// cut: narrower than their text asks. Word-wrapped labels wrap instead, and
// tool buttons keep their icon size.
inline QStringList cut_texts(const QWidget* root) {
    QStringList out;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || qobject_cast<const QToolButton*>(w)) continue;
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            if (!label->wordWrap()) text = label->text();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
            text = button->text();
        }
        if (text.isEmpty()) continue;
        // A push button may be narrower than the style's least button width
        // while its text still fits.
        const int needed = qobject_cast<const QPushButton*>(w)
                               ? w->fontMetrics().horizontalAdvance(text) +
                                     2 * w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w)
                               : w->sizeHint().width();
        if (w->width() < needed) out << QString("%1 (%2 < %3)").arg(text).arg(w->width()).arg(needed);
    }
    return out;
}

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

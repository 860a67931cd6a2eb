/*
 * Loads the settings from two text files and the command line into a ProgramSettings and writes
 * them back as escaped "key = value" lines. A load sets defaults, lets the boost options parser
 * fill the fields, replaces missing paths, creates the program's folders and ends with a save.
 * When the working-directory copy gave values, the sources are read a second time without it, and
 * both sets of value texts are kept in maps that a save consults. The option declarations in load,
 * valueTexts and file_keys must name the same keys.
 */
#include "shell/program_settings.h"

#include <QDir>
#include <boost/program_options.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "shell/prompts.h"

namespace po = boost::program_options;

namespace {

const QString box_title = QStringLiteral("Amplifier Configuration");

// The twelve keys in the order of the file.
const char* const file_keys[] = {
    "startup_with_first_amp", "use_custom_user_directory", "custom_user_directory",
    "qrf_export_source_directory", "qrf_export_destination_directory", "protocol_filename",
    "record_directory", "display_window", "filename_output_mode", "filename_custom",
    "prompt_on_exit", "plot_full_mode",
};

// The error_code overload turns a failed lookup, such as one for lack of permission, into false
// instead of an exception. An empty path is false as well.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(std::filesystem::path(path), ec);
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

// Reads a settings file into one string with carriage returns removed; false
// when it cannot be opened.
bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    // An empty file makes this insertion set the fail bit of the string stream, which is not
    // tested: the text is then empty and the read counts as a success.
    all << in.rdbuf();
    text = all.str();
    // Drops the CR of CR LF line ends, which would otherwise stay on the line. A carriage return
    // that belongs to a value is stored as "%0D" and is not affected.
    std::erase(text, '\r');
    return true;
}

// Upper case, because unescape_setting compares with upper-case codes: "%0A" is decoded, "%0a"
// stays as it is.
const char hex_digits[] = "0123456789ABCDEF";

// The message of an options error that names an option or a value. The
// library's what() substitutes its placeholders until none is left, which
// never ends when a key or a value from the file holds one ("%value%");
// here the template is filled in one pass and what was put in is not read
// again.
class OptionErrorText : po::error_with_option_name {
public:
    static std::string of(const po::error_with_option_name& e) {
        // The members are protected in the library class. Naming them through the derived class
        // gives pointers to members of the base, which can be applied to an error that is not an
        // OptionErrorText.
        const auto& given = e.*(&OptionErrorText::m_substitutions);
        const auto& defaults = e.*(&OptionErrorText::m_substitution_defaults);
        const int style = e.*(&OptionErrorText::m_option_style);
        std::map<std::string, std::string> values(given);
        values["canonical_option"] = (e.*(&OptionErrorText::get_canonical_option_name))();
        values["prefix"] = (e.*(&OptionErrorText::get_canonical_option_prefix))();

        std::string text = e.m_error_template;
        if (const auto* ambiguous = dynamic_cast<const po::ambiguous_option*>(&e);
            ambiguous && style != po::command_line_style::allow_dash_for_short &&
            style != po::command_line_style::allow_slash_for_short && !ambiguous->alternatives().empty()) {
            // The set removes duplicate alternatives. If one name is left out of several, the text
            // says "different versions of" it.
            const std::set<std::string> names(ambiguous->alternatives().begin(), ambiguous->alternatives().end());
            text += " and matches ";
            if (names.size() == 1 && ambiguous->alternatives().size() > 1) text += "different versions of ";
            std::size_t left = names.size();
            for (const std::string& name : names) {
                text += "'" + values["prefix"] + name + "'";
                // The separator depends on the names still to come: with a, b and c, left goes 2,
                // 1, 0 and gives 'a', 'b', and 'c', each with the option prefix inside the quotes.
                if (--left > 1) text += ", ";
                else if (left == 1) text += ", and ";
            }
        }
        // Phrases of the template for values that are missing (library text only).
        for (const auto& [name, phrase] : defaults) {
            // An empty value counts as missing. This runs before the values are put in, so a
            // phrase that happens to occur in text from the file is not replaced.
            const auto value = values.find(name);
            if (value != values.end() && !value->second.empty()) continue;
            for (std::size_t at; (at = text.find(phrase.first)) != std::string::npos;)
                text.replace(at, phrase.first.size(), phrase.second);
        }
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A '%' opens a placeholder if a later '%' closes it and the name between them is
            // known. Otherwise just this character is copied and the scan goes on behind it: in
            // "100% of %value%" the name " of " is unknown, and "%value%" is still found.
            const std::size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
            const auto value = end == std::string::npos ? values.end() : values.find(text.substr(i + 1, end - i - 1));
            if (value == values.end()) {
                out += text[i];
                continue;
            }
            out += value->second;
            // Jumps to the closing '%'. The inserted value is in out, not in text, so a value
            // "%value%" appears literally and the loop ends.
            i = end;
        }
        return out;
    }
};

// Errors that name no option have no values from a file to substitute, so their what() is used
// directly.
std::string error_text(const std::exception& e) {
    if (const auto* named = dynamic_cast<const po::error_with_option_name*>(&e)) return OptionErrorText::of(*named);
    return e.what();
}

}  // namespace

std::string settings_file_path() { return (QDir::homePath() + QStringLiteral("/.pelmora_lab.cfg")).toStdString(); }

std::string local_settings_file_path() {
    return (QDir::currentPath() + QStringLiteral("/.pelmora_lab.cfg")).toStdString();
}

std::string default_user_directory() { return (QDir::homePath() + QStringLiteral("/PelmoraLab")).toStdString(); }

// Blanks at the ends are escaped because the config parser trims them, and '#' because it starts a
// comment there. Escaping '%' itself keeps a literal "%20" apart from an escaped blank: it is
// stored as "%2520". For example, " a b#" becomes "%20a b%23".
std::string escape_setting(const std::string& value) {
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && (value[first] == ' ' || value[first] == '\t')) ++first;
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // In a value of blanks alone, first has run up to last, so each character lies before
        // first and is escaped.
        const bool edge_blank = (c == ' ' || c == '\t') && (i < first || i >= last);
        if (edge_blank || c == '%' || c == '#' || c == '\n' || c == '\r') {
            const unsigned char u = static_cast<unsigned char>(c);
            out += '%';
            out += hex_digits[u >> 4];
            out += hex_digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// One pass from left to right, with decoded characters not looked at again: "%2520" gives '%' and
// then "20", so "%20" comes back. Other sequences, such as "%41" or a cut-off "%2" at the end, are
// kept as they are.
std::string unescape_setting(const std::string& text) {
    static const std::pair<const char*, char> codes[] = {
        {"%25", '%'}, {"%23", '#'}, {"%0A", '\n'}, {"%0D", '\r'}, {"%20", ' '}, {"%09", '\t'},
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == '%' && i + 3 <= text.size()) {
            for (const auto& [code, c] : codes) {
                if (text.compare(i, 3, code) == 0) {
                    out += c;
                    // Together with the loop's own step this passes the three characters of the
                    // code.
                    i += 2;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i];
    }
    return out;
}

// Loads as well, just without a command line: constructing the object can show boxes and writes
// the home copy.
ProgramSettings::ProgramSettings() : ProgramSettings(0, nullptr) {}

ProgramSettings::ProgramSettings(int argc, char** argv) { load(argc, argv); }

// The folders are built from the default user directory, not from a custom one. Since load can run
// again on the same object, the fields left out here keep their earlier values unless a source
// gives them.
void ProgramSettings::setDefaults() {
    const std::string user = default_user_directory();
    use_custom_user_directory = false;
    custom_user_directory = user;
    startup_with_first_amp = false;
    qrf_export_source_directory = user + "/captures";
    qrf_export_destination_directory = user + "/captures";
    record_directory = user + "/captures";
    protocol_filename = user + "/protocols/default.vspx";
    display_window = 2.0;
    filename_output_mode = 0;
    filename_custom = "custom";
}

namespace {

// Filled while reading, so it may already hold keys when a later source throws; load then clears
// it.
struct Reading {
    std::vector<std::string> local_keys;  // keys the working-directory copy gave
};

// Declares the options bound to the fields of s, reads the given files (in
// order of precedence) and the command line, and stores the values. Throws
// what the parsers throw.
void read_sources(const std::function<void(po::options_description&, po::options_description&)>& declare,
                  const std::vector<std::string>& files, bool first_is_local, int argc, char** argv,
                  Reading& reading) {
    po::options_description generic("Generic options");
    po::options_description config("Configuration");
    declare(generic, config);
    po::options_description cmdline;
    // The files are parsed against config alone, so "input-file" is accepted on the command line
    // but is an unknown key in a file.
    cmdline.add(generic).add(config);
    po::positional_options_description positional;
    positional.add("input-file", 1);

    po::variables_map vm;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string text;
        if (!read_file(files[i], text)) continue;
        std::istringstream in(text);
        // With false, an unknown key throws instead of being skipped.
        const po::parsed_options parsed = po::parse_config_file(in, config, false);
        if (i == 0 && first_is_local)
            for (const auto& option : parsed.options) reading.local_keys.push_back(option.string_key);
        // The map keeps the first value stored for a key, unless that was just a default. With
        // display_window 5 in the first file, 2 in the second and 8 on the command line, the
        // result is 5. Changing the order of the store calls changes the precedence.
        po::store(parsed, vm);
    }
    if (argc > 1 && argv)
        po::store(po::command_line_parser(argc, argv).options(cmdline).positional(positional).run(), vm);
    // The fields are written here, after each source has been parsed and converted, so a malformed
    // value throws before a field has changed.
    po::notify(vm);
}

}  // namespace

void ProgramSettings::load(int argc, char** argv) {
    input_file.clear();
    setDefaults();
    local_values.clear();
    home_values.clear();

    // Binds the same option list to a given object, so that the second read below can fill
    // home_only instead of this one. The returned function holds a reference, and the target must
    // outlive it.
    auto declare = [](ProgramSettings& target) {
        return [&target](po::options_description& generic, po::options_description& config) {
            generic.add_options()("input-file", po::value<std::string>(&target.input_file), "input file");
            // The notifier runs for a value from the command line too, so escapes are decoded
            // there as well. It copies the pointer because it is called after this lambda has
            // returned.
            auto text = [](std::string* field) {
                return po::value<std::string>()->notifier([field](const std::string& v) { *field = unescape_setting(v); });
            };
            // An option without a default value leaves its field alone when no source names it,
            // which is why setDefaults has to come first.
            config.add_options()
                ("startup_with_first_amp", po::value<bool>(&target.startup_with_first_amp),
                 "Specifies if PLab should start up automatically with the first amp.")
                ("use_custom_user_directory", po::value<bool>(&target.use_custom_user_directory)->default_value(false),
                 "Indicates a custom user directory should be used.")
                ("custom_user_directory", text(&target.custom_user_directory), "Specifies the custom user diectory.")
                ("qrf_export_source_directory", text(&target.qrf_export_source_directory),
                 "Specifies the default export source directory.")
                ("qrf_export_destination_directory", text(&target.qrf_export_destination_directory),
                 "Secifies the default destination export directory.")
                ("protocol_filename", text(&target.protocol_filename), "Specifies the startup protocol filname.")
                ("record_directory", text(&target.record_directory),
                 "The default directory in which recorded data is saved.")
                ("display_window", po::value<double>(&target.display_window),
                 "Display the last X seconds of the graph during acquisition.")
                ("filename_output_mode", po::value<int>(&target.filename_output_mode),
                 "Specifies the default filename format.")
                ("filename_custom", text(&target.filename_custom), "Custom prefix for filename")
                ("prompt_on_exit", po::value<int>(&target.prompt_on_exit),
                 "Specifies verification of PelmoraLab closure")
                ("plot_full_mode", po::value<int>(&target.plot_full_mode),
                 "Specifies whether to plot full or compressed when sweeps per run > 1");
        };
    };

    Reading reading;
    try {
        read_sources(declare(*this), {local_settings_file_path(), settings_file_path()}, true, argc, argv,
                     reading);
    } catch (const std::exception& e) {
        informationOk(nullptr, box_title,
                      QString::fromLocal8Bit(error_text(e)) + QStringLiteral("\nLoading default options."));
        // One bad entry discards the values of both files and the command line together, not just
        // its own source.
        setDefaults();
        reading.local_keys.clear();
    } catch (...) {
        informationOk(nullptr, box_title, QStringLiteral("Unknown error occured. Loading default options."));
        setDefaults();
        reading.local_keys.clear();
    }

    // What the home copy and the defaults alone give for the keys that the
    // working-directory copy set: save writes those, never the local values.
    if (!reading.local_keys.empty()) {
        // Made as a copy on purpose: the other constructors call load, which would come back to
        // this point and recurse without end.
        ProgramSettings home_only(*this);
        home_only.setDefaults();
        // setDefaults skips these two, and the copy may hold what the working-directory file gave.
        // The numbers repeat the initializers in the class.
        home_only.prompt_on_exit = 1;
        home_only.plot_full_mode = 0;
        Reading ignored;
        try {
            read_sources(declare(home_only), {settings_file_path()}, false, argc, argv, ignored);
        } catch (...) {
            home_only.setDefaults();
        }
        // Taken before validateDirectories can change a path, so local_values holds what was read,
        // in the escaped form that fileText compares.
        const auto effective = valueTexts();
        const auto home = home_only.valueTexts();
        for (const std::string& key : reading.local_keys) {
            // at() throws for a key missing from valueTexts, and this is outside the try blocks: a
            // new option needs its entry there too.
            local_values[key] = effective.at(key);
            home_values[key] = home.at(key);
        }
    }

    // No amplifier is opened yet: the box tells where the files go.
    if (validateDirectories())
        informationOk(nullptr, box_title,
                      QStringLiteral("Recordings and exported files go to the folder %1.")
                          .arg(QString::fromStdString(default_user_directory() + "/captures")));

    // The program's own folders.
    std::error_code ec;
    // Created after the check above, so on a first start the captures folder is still missing and
    // the box appears. A failure to create is ignored through ec; folders that exist are no error.
    const std::filesystem::path user(default_user_directory());
    std::filesystem::create_directories(user / "captures", ec);
    std::filesystem::create_directories(user / "protocols", ec);

    save();
}

// A missing custom user directory is switched off without affecting the result, and so is a
// replaced protocol file. The result is true even if the field already held the default path and
// that folder does not exist.
bool ProgramSettings::validateDirectories() {
    if (use_custom_user_directory && !is_directory(custom_user_directory)) {
        custom_user_directory.clear();
        use_custom_user_directory = false;
    }
    const std::string user = default_user_directory();
    bool replaced = false;
    for (std::string* dir : {&qrf_export_destination_directory, &qrf_export_source_directory, &record_directory}) {
        if (!is_directory(*dir)) {
            *dir = user + "/captures";
            replaced = true;
        }
    }
    if (!is_file(protocol_filename)) protocol_filename = user + "/protocols/default.vspx";
    return replaced;
}

std::string ProgramSettings::getUserDirectory() const {
    return use_custom_user_directory ? custom_user_directory : default_user_directory();
}

std::map<std::string, std::string> ProgramSettings::valueTexts() const {
    auto number = [](auto v) {
        std::ostringstream out;
        // The classic locale keeps the decimal point: 2.5 is written as "2.5" even where the
        // global locale would use a comma.
        out.imbue(std::locale::classic());
        out << v;
        return out.str();
    };
    return {
        {"startup_with_first_amp", startup_with_first_amp ? "1" : "0"},
        {"use_custom_user_directory", use_custom_user_directory ? "1" : "0"},
        {"custom_user_directory", escape_setting(custom_user_directory)},
        {"qrf_export_source_directory", escape_setting(qrf_export_source_directory)},
        {"qrf_export_destination_directory", escape_setting(qrf_export_destination_directory)},
        {"protocol_filename", escape_setting(protocol_filename)},
        {"record_directory", escape_setting(record_directory)},
        {"display_window", number(display_window)},
        {"filename_output_mode", number(filename_output_mode)},
        {"filename_custom", escape_setting(filename_custom)},
        {"prompt_on_exit", number(prompt_on_exit)},
        {"plot_full_mode", number(plot_full_mode)},
    };
}

std::string ProgramSettings::fileText() const {
    const auto values = valueTexts();
    std::string text;
    // Walks file_keys because the map would give the lines in alphabetical order.
    for (const char* key : file_keys) {
        std::string value = values.at(key);
        const auto local = local_values.find(key);
        // If the working-directory copy gave display_window 5 and the home copy 2, "2" is written
        // while the field is 5. After setDisplayWindow(3) the texts differ and "3" is written.
        if (local != local_values.end() && local->second == value) value = home_values.at(key);
        text += std::string(key) + " = " + value + "\n";
    }
    return text;
}

bool ProgramSettings::save() {
    const std::string path = settings_file_path();
    // Built before the stream opens, because opening empties the old file.
    const std::string text = fileText();
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (out) {
        out << text;
        // Closing flushes the buffer, so a write error that shows up only then, such as a full
        // disk, is caught by the test below, as is a failed open.
        out.close();
    }
    if (!out) {
        prompts().message(nullptr, Prompts::Icon::Warning, box_title,
                          QStringLiteral("The settings could not be saved to ") + QString::fromStdString(path) +
                              QStringLiteral("."),
                          {QStringLiteral("Ok")}, 0, -1);
        return false;
    }
    return true;
}

/*
 * Holds a stimulus's elements and moves the whole between memory and its text block. write and
 * read mirror each other: a header, a version line, then keyword lines up to stimulus_end, with
 * scale lines ahead of the elements that depend on them. read fills a separate block and moves it
 * in only on success. The file functions wrap these two and add the error handling for opening and
 * closing.
 */
#include "protocols/stimulus.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include "protocols/text_format.h"

const char* const not_a_valid_stimulus = "Not a valid stimulus.";
const char* const incompatible_stimulus_version =
    "The version of the stimulus is not compatible with this version of PelmoraLab";

namespace {

bool valid_scale(double scale) { return std::isfinite(scale) && scale > 0; }

// Fields without a number are passed over; infinity and NaN both fail.
bool all_finite(const element_type& e) {
    for (const auto& f : e.fields())
        if (f.number && !std::isfinite(*f.number)) return false;
    return true;
}

}  // namespace

Stimulus::Stimulus(const Stimulus& other)
    : delta_count(other.delta_count),
      repeat_count(other.repeat_count),
      delta_delay_state(other.delta_delay_state),
      delta_delay_value(other.delta_delay_value),
      markers(other.markers),
      value_scale(other.value_scale),
      time_scale(other.time_scale) {
    // Each element is owned by one stimulus, so a copy needs clones.
    elements.reserve(other.elements.size());
    for (const auto& e : other.elements) elements.push_back(e->clone());
}

Stimulus& Stimulus::operator=(const Stimulus& other) {
    if (this != &other) {
        // Cloning into a temporary first means that an exception on the way leaves this stimulus
        // as it was.
        Stimulus copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Stimulus::appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments, int) const {
    for (const auto& e : elements) e->appendSegments(segments);
}

void Stimulus::appendElement(const element_type& element) { elements.push_back(element.clone()); }

// The stimulus keeps ownership: the pointer is valid only while the element stays in the list.
element_type* Stimulus::element(int index) const {
    if (index < 0 || index >= elementCount()) return nullptr;
    return elements[static_cast<std::size_t>(index)].get();
}

void Stimulus::setScales(double new_value_scale, double new_time_scale) {
    // Both scales are checked before either is stored, so one bad value (zero, negative, infinite
    // or NaN) leaves everything unchanged.
    if (!valid_scale(new_value_scale) || !valid_scale(new_time_scale)) return;
    for (auto& e : elements) {
        e->value_scale = new_value_scale;
        e->time_scale = new_time_scale;
    }
    value_scale = new_value_scale;
    time_scale = new_time_scale;
}

void Stimulus::rescale(double new_value_scale, double new_time_scale) {
    if (!valid_scale(new_value_scale) || !valid_scale(new_time_scale)) return;
    for (auto& e : elements) e->rescale(new_value_scale, new_time_scale);
    value_scale = new_value_scale;
    time_scale = new_time_scale;
}

bool Stimulus::write(std::ostream& out) const {
    ClassicNumbers classic(out);
    out << "PelmoraLabStimulus\n";
    out << "Version 4\n";
    out << "value_scale " << value_scale << '\n' << std::flush;
    out << "time_scale " << time_scale << '\n' << std::flush;
    out << "delta_count " << delta_count << '\n' << std::flush;
    out << "repeat_count " << repeat_count << '\n' << std::flush;
    out << "delta_delay_state " << (delta_delay_state ? 1 : 0) << '\n' << std::flush;
    out << "delta_delay_value " << delta_delay_value << '\n' << std::flush;
    for (double m : markers) out << "marker " << m << '\n' << std::flush;
    for (const auto& e : elements) {
        if (e->value_scale == value_scale && e->time_scale == time_scale) {
            e->write(out);
            continue;
        }
        auto converted = e->clone();
        converted->rescale(value_scale, time_scale);
        if (all_finite(*converted)) {
            converted->write(out);
        } else {
            // Too far apart to convert: the element's own scales for its line.
            out << "value_scale " << e->value_scale << '\n' << "time_scale " << e->time_scale << '\n';
            e->write(out);
            // Puts the block's scales back: read gives each element the scales stated last before
            // it, and the final pair becomes the stimulus's own.
            out << "value_scale " << value_scale << '\n' << "time_scale " << time_scale << '\n' << std::flush;
        }
    }
    out << "stimulus_end\n";
    return true;
}

std::string Stimulus::read(std::istream& in) {
    ClassicNumbers classic(in);
    std::string line;
    bool header = false;
    while (read_line(in, line)) {
        // Blank lines and lines starting with a semicolon may precede the header; the first other
        // line decides.
        if (line.empty() || line[0] == ';') continue;
        header = line == "PelmoraLabStimulus" || line == "PelmoraLabVcmd";
        break;
    }
    if (!header) return not_a_valid_stimulus;
    if (!read_line(in, line) || line != "Version 4") return incompatible_stimulus_version;

    Stimulus block;
    for (;;) {
        const int next = in.peek();
        // A block that ends without stimulus_end is accepted with what was read so far.
        if (next == std::char_traits<char>::eof()) break;
        if (next == '\n' || next == '\r' || next == ';') {
            skip_line(in);
            continue;
        }
        std::string word;
        if (!(in >> word)) break;  // only blanks up to the end
        bool ok = true;
        if (word == "delta_count") {
            ok = read_int(in, block.delta_count);
        } else if (word == "repeat_count") {
            ok = read_int(in, block.repeat_count);
        } else if (word == "value_scale" || word == "time_scale") {
            double scale = 0;
            // A rejected scale may still land in block, but read then returns before block
            // replaces this stimulus.
            ok = read_double(in, scale) && valid_scale(scale);
            (word == "value_scale" ? block.value_scale : block.time_scale) = scale;
        } else if (word == "delta_delay_state") {
            ok = read_flag(in, block.delta_delay_state);
        } else if (word == "delta_delay_value") {
            ok = read_double(in, block.delta_delay_value);
        } else if (word == "marker") {
            double marker = 0;
            ok = read_double(in, marker);
            if (ok) block.markers.push_back(marker);
        } else if (auto element = element_type::create(word)) {
            // Set before the element reads its line, from the scale lines seen so far.
            element->value_scale = block.value_scale;
            element->time_scale = block.time_scale;
            ok = static_cast<bool>(element->read(in));
            if (ok) block.elements.push_back(std::move(element));
        } else if (word == "stimulus_end") {
            // Uses up the rest of this line, so that another block in the same stream starts on
            // its own line.
            skip_line(in);
            break;
        }
        // A word that matches no branch leaves ok true, so its line is skipped; a known keyword
        // with a bad value rejects the whole block.
        if (!ok) return not_a_valid_stimulus;
        skip_line(in);
    }
    // Running out of text while looking for a word sets failbit. It is cleared so that a
    // successful read does not look failed to the caller; eofbit and badbit stay.
    in.clear(in.rdstate() & ~std::ios_base::failbit);
    *this = std::move(block);
    return "";
}

bool Stimulus::saveToFile(const std::string& file_name) const {
    std::ofstream out(std::filesystem::path(file_name), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    write(out);
    // Closing flushes the last buffered text, so a full disk may show in the stream state only
    // after this.
    out.close();
    return static_cast<bool>(out);
}

std::string Stimulus::loadFromFile(const std::string& file_name) {
    const std::filesystem::path path(file_name);
    std::error_code ec;
    // Asked before opening, so that a missing file and an unreadable one get different messages.
    if (!std::filesystem::exists(path, ec))
        return "The specified stimulus file no longer exists: " + file_name;
    std::ifstream in(path, std::ios::binary);
    // On some platforms a directory can be opened like a file, hence the second test.
    if (!in || std::filesystem::is_directory(path, ec))
        return "The specified stimulus file exists, but could not be accessed: " + file_name;
    return read(in);
}

bool Stimulus::operator==(const Stimulus& other) const {
    if (delta_count != other.delta_count || repeat_count != other.repeat_count ||
        delta_delay_state != other.delta_delay_state || delta_delay_value != other.delta_delay_value ||
        markers != other.markers || value_scale != other.value_scale || time_scale != other.time_scale ||
        elements.size() != other.elements.size())
        return false;
    // The sizes were compared above, so one index serves both lists. Order counts, and so do
    // scales: equal levels in other units are not equal here.
    for (std::size_t i = 0; i < elements.size(); ++i)
        if (!elements[i]->equals(*other.elements[i])) return false;
    return true;
}

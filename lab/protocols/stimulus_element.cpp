/*
 * Renders, saves, loads, converts and compares stimulus elements, mostly by walking one list:
 * fields() hands out tagged pointers to an element's numbers in text order. write, read, rescale
 * and equals share that list, so a number left out of it is neither stored, converted nor
 * compared. The numbers stay in display units, and appendSegments multiplies by the scales only
 * while rendering. Loading a text line takes its keyword first, for create; read then fills the
 * new element from the rest.
 */
#include "protocols/stimulus_element.h"

#include "protocols/text_format.h"

pelmora_stimulus_segment_ex element_type::segment(int type, double value, double value_delta, double duration,
                                                  int ramp_steps, int slew, std::uint32_t digital_out) const {
    // The empty braces zero any member of the library's struct that is not assigned below.
    pelmora_stimulus_segment_ex s{};
    s.type = type;
    s.value = value;
    s.value_delta = value_delta;
    s.duration = duration;
    s.duration_delta = 0;
    s.ramp_steps = ramp_steps;
    s.digital_out = static_cast<int>(digital_out);
    s.slew = slew;
    return s;
}

std::ostream& element_type::write(std::ostream& out) const {
    ClassicNumbers classic(out);
    out << keyword() << ' ';
    bool first = true;
    for (const Field& f : fields()) {
        if (!first) out << ' ';
        first = false;
        switch (f.kind) {
        case FieldKind::Value:
        case FieldKind::Time: out << *f.number; break;
        case FieldKind::Int: out << *f.integer; break;
        // std::hex is sticky, so the mask has to stay last in fields(): an Int of 100 placed after
        // it would be written as 64.
        case FieldKind::Mask: out << std::hex << *f.mask; break;
        }
    }
    out << '\n';
    out.flush();
    return out;
}

std::istream& element_type::read(std::istream& in) {
    ClassicNumbers classic(in);
    for (const Field& f : fields()) {
        bool ok = false;
        switch (f.kind) {
        case FieldKind::Value:
        case FieldKind::Time: ok = read_double(in, *f.number); break;
        case FieldKind::Int: ok = read_int(in, *f.integer); break;
        case FieldKind::Mask:
            in >> std::hex;
            ok = read_u32(in, *f.mask);
            break;
        }
        // Fields before the bad number already hold their new values, so after a failure the
        // element is partly overwritten.
        if (!ok) break;
    }
    return in;
}

void element_type::rescale(double new_value_scale, double new_time_scale) {
    // Going from scale 0.001 to 1 gives a factor of 0.001: a stored 20 becomes 0.02 and still
    // renders as 0.02. The new scales must not be zero.
    const double value_factor = value_scale / new_value_scale;
    const double time_factor = time_scale / new_time_scale;
    for (const Field& f : fields()) {
        if (f.kind == FieldKind::Value) *f.number *= value_factor;
        if (f.kind == FieldKind::Time) *f.number *= time_factor;
    }
    value_scale = new_value_scale;
    time_scale = new_time_scale;
}

bool element_type::equals(const element_type& other) const {
    // Equal keywords also mean field lists of equal length and kinds, which the indexing below
    // relies on. Differing scales count as unequal even if both elements render alike.
    if (std::string(keyword()) != other.keyword() || value_scale != other.value_scale ||
        time_scale != other.time_scale)
        return false;
    const auto mine = fields();
    const auto theirs = other.fields();
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const Field& a = mine[i];
        const Field& b = theirs[i];
        if (a.number && *a.number != *b.number) return false;
        if (a.integer && *a.integer != *b.integer) return false;
        if (a.mask && *a.mask != *b.mask) return false;
    }
    return true;
}

std::unique_ptr<element_type> element_type::create(const std::string& keyword) {
    if (keyword == "flat") return std::make_unique<flat_element>();
    if (keyword == "step") return std::make_unique<step_element>();
    if (keyword == "pulse") return std::make_unique<pulse_element>();
    if (keyword == "delta_y") return std::make_unique<delta_y_element>();
    if (keyword == "ramp_up") return std::make_unique<ramp_up_element>();
    if (keyword == "ramp_down") return std::make_unique<ramp_down_element>();
    return nullptr;
}

void flat_element::appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const {
    segments.push_back(segment(0, amplitude * value_scale, 0, duration * time_scale, 0, slew, digital_out));
}

// The delay is its own segment at level 0; the defaults give 0 for 0.1 s, then 0.02 for 0.2 s.
// Both segments carry the same slew and digital_out.
void step_element::appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const {
    segments.push_back(segment(0, 0, 0, delay * time_scale, 0, slew, digital_out));
    segments.push_back(segment(0, amplitude * value_scale, 0, duration * time_scale, 0, slew, digital_out));
}

void pulse_element::appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const {
    segments.push_back(segment(0, 0, 0, delay * time_scale, 0, slew, digital_out));
    segments.push_back(segment(0, amplitude * value_scale, 0, duration * time_scale, 0, slew, digital_out));
    segments.push_back(segment(0, 0, 0, tail * time_scale, 0, slew, digital_out));
}

void delta_y_element::appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const {
    segments.push_back(segment(1, initial * value_scale, delta * value_scale, duration * time_scale, 0, slew,
                               digital_out));
}

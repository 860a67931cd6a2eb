// Stimulus elements: the shapes a stimulus is built from (level, step, pulse,
// per-sweep delta level, staircase ramps), kept in the user's display units.
// Each renders itself into the amplifier library's segments, writes and reads
// its line of the stimulus text block, copies itself and converts its units.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pelmora_amp.h"

class element_type {
public:
    enum class FieldKind { Value, Time, Int, Mask };
    // One stored number of an element, in the order of its text line.
    struct Field {
        FieldKind kind;
        double* number = nullptr;       // Value, Time
        int* integer = nullptr;         // Int
        std::uint32_t* mask = nullptr;  // Mask
    };

    virtual ~element_type() = default;

    // Stimulus units (volts for a voltage command) per stored value unit, and
    // seconds per stored time unit.
    double value_scale = 0.001;
    double time_scale = 0.001;

    // Appends this element's segments after what segments already holds.
    virtual void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const = 0;

    // The text line: keyword, the fields separated by blanks, digital_out in
    // hexadecimal (the stream stays hexadecimal afterwards), a newline.
    std::ostream& write(std::ostream& out) const;
    // Reads the fields after the keyword in the same layout; a number that
    // does not parse leaves the stream failed.
    std::istream& read(std::istream& in);

    virtual std::unique_ptr<element_type> clone() const = 0;

    // Converts the stored numbers to other scales so that the rendered levels
    // and times stay the same, then adopts the scales.
    void rescale(double new_value_scale, double new_time_scale);

    virtual const char* keyword() const = 0;
    virtual std::vector<Field> fields() = 0;
    std::vector<Field> fields() const { return const_cast<element_type*>(this)->fields(); }

    // Same class, scales and fields.
    bool equals(const element_type& other) const;

    // A new element of the class named by keyword with its defaults, or null.
    static std::unique_ptr<element_type> create(const std::string& keyword);

protected:
    pelmora_stimulus_segment_ex segment(int type, double value, double value_delta, double duration,
                                        int ramp_steps, int slew, std::uint32_t digital_out) const;
};

template <class Derived>
class element_base : public element_type {
public:
    std::unique_ptr<element_type> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }

protected:
    static Field value(double& v) { return {FieldKind::Value, &v, nullptr, nullptr}; }
    static Field time(double& v) { return {FieldKind::Time, &v, nullptr, nullptr}; }
    static Field integer(int& v) { return {FieldKind::Int, nullptr, &v, nullptr}; }
    static Field mask(std::uint32_t& v) { return {FieldKind::Mask, nullptr, nullptr, &v}; }
};

class flat_element : public element_base<flat_element> {
public:
    double amplitude = 0;
    double duration = 100;
    int slew = 0;
    std::uint32_t digital_out = 0;

    const char* keyword() const override { return "flat"; }
    std::vector<Field> fields() override {
        return {value(amplitude), time(duration), integer(slew), mask(digital_out)};
    }
    using element_type::fields;
    void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const override;
};

class step_element : public element_base<step_element> {
public:
    double delay = 100;
    double amplitude = 20;
    double duration = 200;
    int slew = 0;
    std::uint32_t digital_out = 0;

    const char* keyword() const override { return "step"; }
    std::vector<Field> fields() override {
        return {time(delay), value(amplitude), time(duration), integer(slew), mask(digital_out)};
    }
    using element_type::fields;
    void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const override;
};

class pulse_element : public element_base<pulse_element> {
public:
    double delay = 100;
    double amplitude = 20;
    double duration = 200;
    double tail = 100;
    int slew = 0;
    std::uint32_t digital_out = 0;

    const char* keyword() const override { return "pulse"; }
    std::vector<Field> fields() override {
        return {time(delay), value(amplitude), time(duration), time(tail), integer(slew), mask(digital_out)};
    }
    using element_type::fields;
    void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const override;
};

class delta_y_element : public element_base<delta_y_element> {
public:
    double initial = 10;
    double delta = 10;
    double duration = 200;
    int slew = 0;
    std::uint32_t digital_out = 0;

    const char* keyword() const override { return "delta_y"; }
    std::vector<Field> fields() override {
        return {value(initial), value(delta), time(duration), integer(slew), mask(digital_out)};
    }
    using element_type::fields;
    void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const override;
};

// The two ramps differ only in the sign of the stair step they render.
template <class Derived, int Sign>
class ramp_element : public element_base<Derived> {
public:
    double initial = 0;
    double step_size = 1;
    double step_duration = 1;
    int step_count = 100;
    int slew = 0;
    std::uint32_t digital_out = 0;

    std::vector<element_type::Field> fields() override {
        using B = element_base<Derived>;
        return {B::value(initial), B::value(step_size), B::time(step_duration), B::integer(step_count),
                B::integer(slew), B::mask(digital_out)};
    }
    using element_type::fields;
    void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments) const override {
        segments.push_back(this->segment(2, initial * this->value_scale, Sign * step_size * this->value_scale,
                                         step_duration * this->time_scale, step_count, slew, digital_out));
    }
};

class ramp_up_element : public ramp_element<ramp_up_element, 1> {
public:
    const char* keyword() const override { return "ramp_up"; }
};

class ramp_down_element : public ramp_element<ramp_down_element, -1> {
public:
    const char* keyword() const override { return "ramp_down"; }
};

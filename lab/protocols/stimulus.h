// A stimulus: an ordered list of owned elements with its play counts, the
// pause between delta iterations and the user's markers, and its text block
// (the whole of a ".vcmd" or ".icmd" file, and one block per stimulus of a
// protocol file).
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocols/stimulus_element.h"

class Stimulus {
public:
    Stimulus() = default;
    Stimulus(const Stimulus& other);
    Stimulus& operator=(const Stimulus& other);
    Stimulus(Stimulus&&) = default;
    Stimulus& operator=(Stimulus&&) = default;
    ~Stimulus() = default;

    int delta_count = 1;
    int repeat_count = 1;
    bool delta_delay_state = false;
    double delta_delay_value = 1000.0;  // milliseconds
    std::vector<double> markers;        // seconds from the start of a sweep
    std::vector<std::unique_ptr<element_type>> elements;

    // Appends every element's segments, in play order, after what segments
    // holds. The second argument is not used.
    void appendSegments(std::vector<pelmora_stimulus_segment_ex>& segments, int unused = 0) const;

    void appendElement(const element_type& element);
    int elementCount() const { return static_cast<int>(elements.size()); }
    element_type* element(int index) const;

    // The display scales of the block: the scales its text states. setScales
    // stores them into every element without converting; rescale converts the
    // elements' numbers to them.
    void setScales(double value_scale, double time_scale);
    void rescale(double value_scale, double time_scale);
    double valueScale() const { return value_scale; }
    double timeScale() const { return time_scale; }

    // Writes the text block with this stimulus's own scales; an element kept
    // in other scales is written from a copy converted to them.
    bool write(std::ostream& out) const;
    // Reads one text block; on success replaces this stimulus and returns "",
    // otherwise returns the error and leaves this stimulus unchanged.
    std::string read(std::istream& in);

    bool saveToFile(const std::string& file_name) const;
    std::string loadFromFile(const std::string& file_name);

    bool operator==(const Stimulus& other) const;

private:
    double value_scale = 0.001;
    double time_scale = 0.001;
};

// Error texts of the stimulus reader.
extern const char* const not_a_valid_stimulus;
extern const char* const incompatible_stimulus_version;

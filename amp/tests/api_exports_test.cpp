// The dynamic symbol table of libPelmoraAmp holds exactly the interface
// functions: read from the ELF file itself, compared with the list.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// clang-format off
const char* const amp_exports[] = {
    "pelmora_error_message", "pelmora_error_set_callback",
    // lifecycle
    "pelmora_debug", "pelmora_debug_default", "pelmora_enumerate", "pelmora_enumerate_get",
    "pelmora_initialize", "pelmora_initialize_pair", "pelmora_initialize_from_file",
    "pelmora_finalize", "pelmora_finalize_to_file",
    // properties, user configurations, labels, debug writes
    "pelmora_get_lib_props", "pelmora_get_hw_props", "pelmora_get_hw_props_ex_01",
    "pelmora_user_config_get", "pelmora_user_config_get_current", "pelmora_user_config_set",
    "pelmora_get_reg_props", "pelmora_get_gain_label", "pelmora_get_gain1_label", "pelmora_get_gain2_label",
    "pelmora_get_source_label", "pelmora_get_slew_label", "pelmora_debug_get_amp_config",
    "pelmora_debug_write_i2c", "pelmora_debug_write_hw", "pelmora_debug_write_amp",
    // channel settings
    "pelmora_chan_set_gain", "pelmora_chan_set_gain1", "pelmora_chan_set_gain2",
    "pelmora_chan_get_gain", "pelmora_chan_get_gain1", "pelmora_chan_get_gain2",
    "pelmora_chan_set_source", "pelmora_chan_get_source", "pelmora_chan_set_stimulus", "pelmora_chan_get_stimulus",
    "pelmora_chan_set_bessel", "pelmora_chan_get_bessel", "pelmora_chan_set_hpf", "pelmora_chan_get_hpf",
    "pelmora_chan_set", "pelmora_chan_get", "pelmora_chan_set_pct", "pelmora_chan_get_pct",
    "pelmora_chan_set_enable", "pelmora_chan_get_enable",
    "pelmora_chan_set_digital_leak", "pelmora_chan_get_digital_leak",
    "pelmora_chan_set_digital_leak_enable", "pelmora_chan_get_digital_leak_enable",
    "pelmora_chan_set_iclamp_enable", "pelmora_chan_get_iclamp_enable",
    "pelmora_chan_set_vcmd_enable", "pelmora_chan_get_vcmd_enable",
    "pelmora_chan_set_boost_enable", "pelmora_chan_get_boost_enable", "pelmora_chan_get_boost_enable_supported",
    "pelmora_telegraph_enable",
    // filter conversions
    "pelmora_bessel_value2freq", "pelmora_bessel_freq2value", "pelmora_hpf_value2freq", "pelmora_hpf_freq2value",
    // stimuli
    "pelmora_stimulus_set", "pelmora_stimulus_set_ex", "pelmora_stimulus_get", "pelmora_stimulus_get_ex",
    "pelmora_stimulus_sample_count", "pelmora_stimulus_sample_count_ex", "pelmora_stimulus_sample_count_partial",
    "pelmora_stimulus_sample_count_partial_ex", "pelmora_stimulus_index_sample_count", "pelmora_stimulus_set_hold",
    "pelmora_stimulus_set_slew", "pelmora_stimulus_steer", "pelmora_stimulus_zap",
    "pelmora_stimulus_stream_initialize", "pelmora_stimulus_stream_write", "pelmora_stimulus_stream_end",
    "pelmora_stimulus_set_callback",
    // acquisition control
    "pelmora_acquire_start", "pelmora_acquire_start_stimulus", "pelmora_acquire_start_stimuli",
    "pelmora_acquire_stop", "pelmora_acquire_stop_stimulus", "pelmora_acquire_set_trigger_in_mode",
    "pelmora_acquire_enable_channel",
    // automatic procedures and calibration
    "pelmora_auto_offset", "pelmora_auto_scale", "pelmora_auto_scale_enable", "pelmora_auto_scale_enable_get",
    "pelmora_auto_calibrate", "pelmora_auto_calibrate_enable", "pelmora_auto_calibrate_enable_get",
    "pelmora_auto_calibrate_set", "pelmora_auto_calibrate_get", "pelmora_calibrate_all", "pelmora_calibrate_save",
    "pelmora_calibrate_load", "pelmora_auto_comp", "pelmora_auto_comp_offset_adjust_mode_set",
    "pelmora_auto_comp_offset_adjust_mode_get", "pelmora_auto_artifact_update", "pelmora_auto_artifact_enable",
    "pelmora_auto_artifact_set", "pelmora_auto_artifact_get", "pelmora_auto_artifact_get_size",
    "pelmora_auto_artifact_get_capacitance", "pelmora_auto_artifact_decay_start",
    "pelmora_auto_frequency_boost_filter",
    // software filter
    "pelmora_sw_filter_set", "pelmora_sw_filter_set_box", "pelmora_sw_filter_set_lanczos",
    "pelmora_sw_filter_enable", "pelmora_sw_filter_auto_downsample",
    // diagnostics and system monitor
    "pelmora_diagnostics_run", "pelmora_diagnostics_get_pass", "pelmora_diagnostics_get_failure",
    "pelmora_system_monitor_run", "pelmora_system_monitor_get", "pelmora_system_monitor_dynamic_enumerate_get",
    "pelmora_system_monitor_dynamic_set",
    // utility outputs
    "pelmora_utility_set_stimulus", "pelmora_utility_trigger_out", "pelmora_utility_dac_set",
    // acquisition data
    "pelmora_acquire_samples_available", "pelmora_acquire_read_i", "pelmora_acquire_read_f",
    "pelmora_acquire_read_d", "pelmora_acquire_read_clip_detect", "pelmora_acquire_i2d_scale",
    "pelmora_acquire_set_buffer_size", "pelmora_acquire_enable_auto_zero", "pelmora_acquire_set_offsets",
    "pelmora_acquire_get_offsets", "pelmora_acquire_set_callback",
};

// These names are joined with amp_exports into one expected set, so the same library file has to
// export both groups. A function added to or removed from this list also needs the count of 21 in
// the test changed.
const char* const qrf_exports[] = {
    "qrfw_initialize_old", "qrfw_initialize", "qrfw_set_channel_scale", "qrfw_set_channel_label",
    "qrfw_header_metadata_add", "qrfw_start_writing_frames", "qrfw_write_samples", "qrfw_finalize",
    "qrfr_open", "qrfr_close", "qrfr_get_info", "qrfr_header_metadata_get_count",
    "qrfr_header_metadata_get_info", "qrfr_header_metadata_get", "qrfr_header_metadata_get_cstr",
    "qrfr_get_channel_scale", "qrfr_get_channel_label_length", "qrfr_get_channel_label", "qrfr_read_i",
    "qrfr_read_d", "qrfr_read_f",
};
// clang-format on

template <typename T>
T at(const std::string& image, std::size_t offset) {
    T value{};
    // The first comparison must come before the subtraction, which is unsigned and would wrap to a
    // huge number for an offset past the end. With a 100-byte image and a 64-byte T, offset 60
    // leaves 40 bytes and throws, and offset 120 throws without subtracting.
    if (offset > image.size() || image.size() - offset < sizeof value) throw std::out_of_range("ELF file cut short");
    // Copied rather than read through a cast pointer, because an offset taken from the file need
    // not be aligned for T. T therefore has to be trivially copyable, as the ELF structures are.
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

// The names that the dynamic symbol table defines with global or weak binding
// and default or protected visibility.
std::set<std::string> exportedNames(const std::string& path) {
    // A file that cannot be opened gives an empty image, and the header read below then throws, so
    // a wrong path fails the test instead of passing as a library without exports.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto header = at<Elf64_Ehdr>(image, 0);
    // Everything below uses the Elf64 layouts, whose field sizes and offsets differ from the
    // 32-bit ones, so another class is refused here.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    std::set<std::string> names;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        // Section headers lie one after another from e_shoff: with e_shoff 1000 and 64-byte
        // headers, section 3 is read at 1192.
        const auto section = at<Elf64_Shdr>(image, header.e_shoff + i * sizeof(Elf64_Shdr));
        // The full symbol table has another type and is passed over: it also lists local names,
        // which the dynamic linker never sees.
        if (section.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table, sh_link is the section index of the string table that holds
        // its names.
        const auto strings = at<Elf64_Shdr>(image, header.e_shoff + section.sh_link * sizeof(Elf64_Shdr));
        // Entry 0 is the reserved null symbol. A table of 240 bytes with 24-byte entries holds 10,
        // so s runs from 1 to 9.
        for (std::size_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
            const auto symbol = at<Elf64_Sym>(image, section.sh_offset + s * sizeof(Elf64_Sym));
            // The binding is the upper four bits of st_info: 0x12 gives 1, global. The symbol type
            // in the lower four is not tested, so an exported variable counts as well as a
            // function.
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            // Undefined entries are what the library imports from others, such as the C runtime's
            // functions.
            if (symbol.st_shndx == SHN_UNDEF) continue;
            // Weak symbols count because other modules can bind to them too; C++ inline functions
            // and template instantiations typically appear this way.
            if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
            // Protected symbols stay visible to other modules, and only references from inside the
            // library are fixed to its own definition. Hidden and internal ones cannot be bound
            // from outside.
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            // st_name is a byte offset within the string table: with the table at 4096 and st_name
            // 17, the name starts at byte 4113 and runs to its terminating zero.
            names.insert(image.c_str() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST(Exports, TheLibraryExportsExactlyTheInterfaceFunctions) {
    std::set<std::string> expected;
    // insert reports false in second for a name already present, so a repeated entry is named here
    // rather than silently merged by the set.
    for (const char* name : amp_exports) EXPECT_TRUE(expected.insert(name).second) << "listed twice: " << name;
    for (const char* name : qrf_exports) expected.insert(name);
    // The fixed counts make a change of the interface deliberate: an entry dropped from a list by
    // accident fails here, whatever the library exports.
    EXPECT_EQ(std::size(amp_exports), 136u);
    EXPECT_EQ(std::size(qrf_exports), 21u);

    const std::set<std::string> exported = exportedNames(PELMORA_AMP_LIBRARY_FILE);
    // Two one-way passes instead of one set comparison, so that each differing name is reported
    // with its direction. A listed function that was removed, or built with hidden visibility,
    // shows up in this one.
    for (const std::string& name : expected) EXPECT_TRUE(exported.count(name)) << "missing: " << name;
    // Catches names that leak out of the library, such as a mangled C++ symbol left with default
    // visibility.
    for (const std::string& name : exported) EXPECT_TRUE(expected.count(name)) << "exported besides: " << name;
}

}  // namespace

// Misuse of every export: bad handles, null pointers, bad channels and
// indexes, out-of-range values. Each call returns its code, reports it at
// most once, writes none of its out-parameters and does not crash.
#include <cstring>
#include <functional>
#include <set>

#include "api_fixture.h"

namespace DariduzUVO::apitest {
namespace {

// Out-parameters with recognisable contents; a refused call leaves them so.
struct Outs {
    int i = -777;
    int i2 = -778;
    int i3 = -779;
    unsigned u = 777;
    double d = -777.0;
    double ds[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
    unsigned char b = 0x5A;  // stands for a bool the library must not write
    short s[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    float f[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    unsigned long long ts = 777;
    const wchar_t* text = L"untouched";
    pelmora_hw_props props;
    pelmora_hw_props_ex_01 ex;
    pelmora_reg_props reg;
    pelmora_lib_props lib;
    pelmora_system_monitor_result result;

    Outs() {
        std::memset(&props, 0xA5, sizeof props);
        std::memset(&ex, 0xA5, sizeof ex);
        std::memset(&reg, 0xA5, sizeof reg);
        std::memset(&lib, 0xA5, sizeof lib);
        std::memset(&result, 0xA5, sizeof result);
    }
    bool* bp() { return reinterpret_cast<bool*>(&b); }

    bool untouched() const {
        const Outs fresh;
        return i == fresh.i && i2 == fresh.i2 && i3 == fresh.i3 && u == fresh.u && d == fresh.d &&
               std::memcmp(ds, fresh.ds, sizeof ds) == 0 && b == fresh.b &&
               std::memcmp(s, fresh.s, sizeof s) == 0 && std::memcmp(f, fresh.f, sizeof f) == 0 &&
               ts == fresh.ts && std::wstring(text) == L"untouched" &&
               std::memcmp(&props, &fresh.props, sizeof props) == 0 && std::memcmp(&ex, &fresh.ex, sizeof ex) == 0 &&
               std::memcmp(&reg, &fresh.reg, sizeof reg) == 0 && std::memcmp(&lib, &fresh.lib, sizeof lib) == 0 &&
               std::memcmp(&result, &fresh.result, sizeof result) == 0;
    }
};

using Call = std::function<int(int h, Outs& o)>;

struct Export {
    const char* name;
    Call call;  // with arguments that are valid on an open amplifier
};

// Every export that takes a handle, called with otherwise valid arguments.
// clang-format off
const std::vector<Export> handle_exports = {
    {"error_set_callback", [](int h, Outs&) { return pelmora_error_set_callback(h, recordReport); }},
    {"finalize", [](int h, Outs&) { return pelmora_finalize(h); }},
    {"finalize_to_file", [](int h, Outs&) { return pelmora_finalize_to_file(h, "x.state"); }},
    {"get_hw_props", [](int h, Outs& o) { return pelmora_get_hw_props(h, &o.props); }},
    {"get_hw_props_ex_01", [](int h, Outs& o) { return pelmora_get_hw_props_ex_01(h, &o.ex); }},
    {"user_config_get", [](int h, Outs& o) { return pelmora_user_config_get(h, 0, &o.props); }},
    {"user_config_get_current", [](int h, Outs& o) { return pelmora_user_config_get_current(h, &o.i); }},
    {"user_config_set", [](int h, Outs&) { return pelmora_user_config_set(h, 0); }},
    {"get_reg_props", [](int h, Outs& o) { return pelmora_get_reg_props(h, PELMORA_REG_CFAST, &o.reg); }},
    {"get_gain_label", [](int h, Outs& o) { return pelmora_get_gain_label(h, 0, &o.text); }},
    {"get_gain1_label", [](int h, Outs& o) { return pelmora_get_gain1_label(h, 0, &o.text); }},
    {"get_gain2_label", [](int h, Outs& o) { return pelmora_get_gain2_label(h, 0, &o.text); }},
    {"get_source_label", [](int h, Outs& o) { return pelmora_get_source_label(h, 0, &o.text); }},
    {"get_slew_label", [](int h, Outs& o) { return pelmora_get_slew_label(h, 0, &o.text); }},
    {"debug_get_amp_config", [](int h, Outs& o) { return pelmora_debug_get_amp_config(h, &o.i); }},
    {"debug_write_i2c", [](int h, Outs&) { return pelmora_debug_write_i2c(h, 0, 1, 2); }},
    {"debug_write_hw", [](int h, Outs&) { return pelmora_debug_write_hw(h, 0, 1, 2); }},
    {"debug_write_amp", [](int h, Outs&) { return pelmora_debug_write_amp(h, 1, 2); }},
    {"chan_set_gain", [](int h, Outs&) { return pelmora_chan_set_gain(h, 0, 1); }},
    {"chan_set_gain1", [](int h, Outs&) { return pelmora_chan_set_gain1(h, 0, 1); }},
    {"chan_set_gain2", [](int h, Outs&) { return pelmora_chan_set_gain2(h, 0, 1); }},
    {"chan_get_gain", [](int h, Outs& o) { return pelmora_chan_get_gain(h, 0, &o.i); }},
    {"chan_get_gain1", [](int h, Outs& o) { return pelmora_chan_get_gain1(h, 0, &o.i); }},
    {"chan_get_gain2", [](int h, Outs& o) { return pelmora_chan_get_gain2(h, 0, &o.i); }},
    {"chan_set_source", [](int h, Outs&) { return pelmora_chan_set_source(h, 0, 1); }},
    {"chan_get_source", [](int h, Outs& o) { return pelmora_chan_get_source(h, 0, &o.i); }},
    {"chan_set_stimulus", [](int h, Outs&) { return pelmora_chan_set_stimulus(h, 0, 0); }},
    {"chan_get_stimulus", [](int h, Outs& o) { return pelmora_chan_get_stimulus(h, 0, &o.i); }},
    {"chan_set_bessel", [](int h, Outs&) { return pelmora_chan_set_bessel(h, 0, 5); }},
    {"chan_get_bessel", [](int h, Outs& o) { return pelmora_chan_get_bessel(h, 0, &o.i); }},
    {"chan_set_hpf", [](int h, Outs&) { return pelmora_chan_set_hpf(h, 0, 1); }},
    {"chan_get_hpf", [](int h, Outs& o) { return pelmora_chan_get_hpf(h, 0, &o.i); }},
    {"chan_set", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 0, 0.0); }},
    {"chan_get", [](int h, Outs& o) { return pelmora_chan_get(h, PELMORA_REG_CFAST, 0, &o.d); }},
    {"chan_set_pct", [](int h, Outs&) { return pelmora_chan_set_pct(h, PELMORA_REG_CFAST, 0, 10.0); }},
    {"chan_get_pct", [](int h, Outs& o) { return pelmora_chan_get_pct(h, PELMORA_REG_CFAST, 0, &o.d); }},
    {"chan_set_enable", [](int h, Outs&) { return pelmora_chan_set_enable(h, PELMORA_REG_JP, 0, true); }},
    {"chan_get_enable", [](int h, Outs& o) { return pelmora_chan_get_enable(h, PELMORA_REG_JP, 0, o.bp()); }},
    {"chan_set_digital_leak", [](int h, Outs&) { return pelmora_chan_set_digital_leak(h, 0, 1e-9); }},
    {"chan_get_digital_leak", [](int h, Outs& o) { return pelmora_chan_get_digital_leak(h, 0, &o.d); }},
    {"chan_set_digital_leak_enable", [](int h, Outs&) { return pelmora_chan_set_digital_leak_enable(h, 0, true); }},
    {"chan_get_digital_leak_enable", [](int h, Outs& o) { return pelmora_chan_get_digital_leak_enable(h, 0, o.bp()); }},
    {"chan_set_iclamp_enable", [](int h, Outs&) { return pelmora_chan_set_iclamp_enable(h, 0, true); }},
    {"chan_get_iclamp_enable", [](int h, Outs& o) { return pelmora_chan_get_iclamp_enable(h, 0, o.bp()); }},
    {"chan_set_vcmd_enable", [](int h, Outs&) { return pelmora_chan_set_vcmd_enable(h, 0, true); }},
    {"chan_get_vcmd_enable", [](int h, Outs& o) { return pelmora_chan_get_vcmd_enable(h, 0, o.bp()); }},
    {"chan_set_boost_enable", [](int h, Outs&) { return pelmora_chan_set_boost_enable(h, 0, true); }},
    {"chan_get_boost_enable", [](int h, Outs& o) { return pelmora_chan_get_boost_enable(h, 0, o.bp()); }},
    {"chan_get_boost_enable_supported", [](int h, Outs& o) { return pelmora_chan_get_boost_enable_supported(h, o.bp()); }},
    {"telegraph_enable", [](int h, Outs&) { return pelmora_telegraph_enable(h, true); }},
    {"bessel_value2freq", [](int h, Outs& o) { return pelmora_bessel_value2freq(h, 10, &o.d); }},
    {"bessel_freq2value", [](int h, Outs& o) { return pelmora_bessel_freq2value(h, 10.0, &o.i); }},
    {"hpf_value2freq", [](int h, Outs& o) { return pelmora_hpf_value2freq(h, 1, &o.d); }},
    {"hpf_freq2value", [](int h, Outs& o) { return pelmora_hpf_freq2value(h, 1.0, &o.i); }},
};

struct Misuse {
    const char* name;
    Call call;     // on the open amplifier (4 channels, 2 stimuli, 4 gains, 4 sources)
    int code;
    bool reported;      // through the amplifier's callback
    bool before_handle; // also the code when the handle is bad as well
};

const std::vector<Misuse> misuses = {
    // handle-less functions report nothing
    {"lib props null", [](int, Outs&) { return pelmora_get_lib_props(nullptr); }, 8, false, true},
    {"enumerate null", [](int, Outs&) { return pelmora_enumerate(nullptr); }, 8, false, true},
    {"enumerate_get null", [](int, Outs&) { return pelmora_enumerate_get(0, nullptr); }, 8, false, true},
    {"enumerate_get index", [](int, Outs& o) { return pelmora_enumerate_get(2, &o.props); }, 259, false, true},
    {"initialize null", [](int, Outs&) { return pelmora_initialize(nullptr, 0); }, 8, false, true},
    {"initialize index", [](int, Outs& o) { return pelmora_initialize(&o.i, 2); }, 259, false, true},
    {"pair null", [](int h, Outs&) { return pelmora_initialize_pair(nullptr, h, 1); }, 8, false, true},
    {"pair itself", [](int h, Outs& o) { return pelmora_initialize_pair(&o.i, h, h); }, 3, false, true},
    {"pair closed unit", [](int h, Outs& o) { return pelmora_initialize_pair(&o.i, h, 5); }, 3, false, true},
    {"from_file null handle", [](int, Outs&) { return pelmora_initialize_from_file(nullptr, "a"); }, 8, false, true},
    {"from_file null name", [](int, Outs& o) { return pelmora_initialize_from_file(&o.i, nullptr); }, 9, false, true},
    {"finalize_to_file null name", [](int h, Outs&) { return pelmora_finalize_to_file(h, nullptr); }, 9, true, false},
    // properties, configurations, labels
    {"hw_props null", [](int h, Outs&) { return pelmora_get_hw_props(h, nullptr); }, 8, true, true},
    {"hw_props_ex null", [](int h, Outs&) { return pelmora_get_hw_props_ex_01(h, nullptr); }, 8, true, true},
    {"user_config_get 2", [](int h, Outs& o) { return pelmora_user_config_get(h, 2, &o.props); }, 6, false, false},
    {"user_config_get -1", [](int h, Outs& o) { return pelmora_user_config_get(h, -1, &o.props); }, 6, false, false},
    {"user_config_get null", [](int h, Outs&) { return pelmora_user_config_get(h, 0, nullptr); }, 8, true, true},
    {"user_config_get_current null", [](int h, Outs&) { return pelmora_user_config_get_current(h, nullptr); }, 8, true, true},
    {"user_config_set 2", [](int h, Outs&) { return pelmora_user_config_set(h, 2); }, 6, true, false},
    {"reg_props null", [](int h, Outs&) { return pelmora_get_reg_props(h, PELMORA_REG_LEAK, nullptr); }, 8, true, false},
    {"gain label null", [](int h, Outs&) { return pelmora_get_gain_label(h, 0, nullptr); }, 8, true, true},
    {"gain label ngains", [](int h, Outs& o) { return pelmora_get_gain_label(h, 4, &o.text); }, 6, true, false},
    {"gain label -1", [](int h, Outs& o) { return pelmora_get_gain_label(h, -1, &o.text); }, 6, true, false},
    {"gain1 label 0", [](int h, Outs& o) { return pelmora_get_gain1_label(h, 0, &o.text); }, 6, true, false},
    {"gain2 label null", [](int h, Outs&) { return pelmora_get_gain2_label(h, 0, nullptr); }, 8, true, true},
    {"source label nsources", [](int h, Outs& o) { return pelmora_get_source_label(h, 4, &o.text); }, 6, true, false},
    {"slew label null", [](int h, Outs&) { return pelmora_get_slew_label(h, 0, nullptr); }, 8, true, true},
    {"amp config null", [](int h, Outs&) { return pelmora_debug_get_amp_config(h, nullptr); }, 8, true, true},
    // channel settings
    {"set_gain channel nchans", [](int h, Outs&) { return pelmora_chan_set_gain(h, 4, 0); }, 4, true, false},
    {"set_gain channel -1", [](int h, Outs&) { return pelmora_chan_set_gain(h, -1, 0); }, 4, true, false},
    {"set_gain ngains", [](int h, Outs&) { return pelmora_chan_set_gain(h, 0, 4); }, 6, true, false},
    {"set_gain1 channel", [](int h, Outs&) { return pelmora_chan_set_gain1(h, 4, 0); }, 4, true, false},
    {"set_gain2 channel", [](int h, Outs&) { return pelmora_chan_set_gain2(h, 0x8001, 0); }, 4, true, false},
    {"get_gain null", [](int h, Outs&) { return pelmora_chan_get_gain(h, 0, nullptr); }, 8, true, false},
    {"get_gain channel", [](int h, Outs& o) { return pelmora_chan_get_gain(h, 4, &o.i); }, 4, true, false},
    {"get_gain1 channel", [](int h, Outs& o) { return pelmora_chan_get_gain1(h, 4, &o.i); }, 4, true, false},
    {"get_gain2 null", [](int h, Outs&) { return pelmora_chan_get_gain2(h, 0, nullptr); }, 8, true, false},
    {"set_source nsources", [](int h, Outs&) { return pelmora_chan_set_source(h, 0, 4); }, 6, true, false},
    {"set_source channel", [](int h, Outs&) { return pelmora_chan_set_source(h, 4, 0); }, 4, true, false},
    {"get_source null", [](int h, Outs&) { return pelmora_chan_get_source(h, 0, nullptr); }, 8, true, false},
    {"set_stimulus nstimuli", [](int h, Outs&) { return pelmora_chan_set_stimulus(h, 0, 2); }, 5, true, false},
    {"set_stimulus unsupported", [](int h, Outs&) { return pelmora_chan_set_stimulus(h, 0, 1); }, 2, true, false},
    {"get_stimulus channel", [](int h, Outs& o) { return pelmora_chan_get_stimulus(h, 4, &o.i); }, 4, true, false},
    {"set_bessel 256", [](int h, Outs&) { return pelmora_chan_set_bessel(h, 0, 256); }, 10, true, false},
    {"set_bessel -1", [](int h, Outs&) { return pelmora_chan_set_bessel(h, ALL, -1); }, 10, true, false},
    {"get_bessel null", [](int h, Outs&) { return pelmora_chan_get_bessel(h, 0, nullptr); }, 8, true, false},
    {"set_hpf -1", [](int h, Outs&) { return pelmora_chan_set_hpf(h, 0, -1); }, 10, true, false},
    {"get_hpf channel", [](int h, Outs& o) { return pelmora_chan_get_hpf(h, 4, &o.i); }, 4, true, false},
    {"set register 13", [](int h, Outs&) { return pelmora_chan_set(h, static_cast<PELMORA_REGISTER>(13), 0, 0.0); }, 2, true, false},
    {"set out of range", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 0, 1e9); }, 10, true, false},
    {"set channel", [](int h, Outs&) { return pelmora_chan_set(h, PELMORA_REG_CFAST, 4, 0.0); }, 4, true, false},
    {"get register 13", [](int h, Outs& o) { return pelmora_chan_get(h, static_cast<PELMORA_REGISTER>(13), 0, &o.d); }, 2, true, false},
    {"get null", [](int h, Outs&) { return pelmora_chan_get(h, PELMORA_REG_CFAST, 0, nullptr); }, 8, true, false},
    {"set_pct register 13", [](int h, Outs&) { return pelmora_chan_set_pct(h, static_cast<PELMORA_REGISTER>(13), 0, 1.0); }, 2, true, false},
    {"get_pct channel", [](int h, Outs& o) { return pelmora_chan_get_pct(h, PELMORA_REG_CFAST, -1, &o.d); }, 4, true, false},
    {"set_enable cfast", [](int h, Outs&) { return pelmora_chan_set_enable(h, PELMORA_REG_CFAST, 0, true); }, 2, true, false},
    {"get_enable leak fine", [](int h, Outs& o) { return pelmora_chan_get_enable(h, PELMORA_REG_LEAK_FINE, 0, o.bp()); }, 2, true, false},
    {"get_enable null", [](int h, Outs&) { return pelmora_chan_get_enable(h, PELMORA_REG_JP, 0, nullptr); }, 8, true, false},
    {"set_digital_leak channel", [](int h, Outs&) { return pelmora_chan_set_digital_leak(h, 4, 0.0); }, 4, true, false},
    {"get_digital_leak all", [](int h, Outs& o) { return pelmora_chan_get_digital_leak(h, ALL, &o.d); }, 4, true, false},
    {"get_digital_leak null", [](int h, Outs&) { return pelmora_chan_get_digital_leak(h, ALL, nullptr); }, 8, true, false},
    {"set_digital_leak_enable channel", [](int h, Outs&) { return pelmora_chan_set_digital_leak_enable(h, -1, true); }, 4, true, false},
    {"get_digital_leak_enable all", [](int h, Outs& o) { return pelmora_chan_get_digital_leak_enable(h, ALL, o.bp()); }, 4, true, false},
    {"set_iclamp channel", [](int h, Outs&) { return pelmora_chan_set_iclamp_enable(h, 4, true); }, 4, true, false},
    {"get_iclamp null", [](int h, Outs&) { return pelmora_chan_get_iclamp_enable(h, 0, nullptr); }, 8, true, false},
    {"set_vcmd channel", [](int h, Outs&) { return pelmora_chan_set_vcmd_enable(h, 4, true); }, 4, true, false},
    {"get_vcmd channel", [](int h, Outs& o) { return pelmora_chan_get_vcmd_enable(h, 4, o.bp()); }, 4, true, false},
    {"set_boost channel", [](int h, Outs&) { return pelmora_chan_set_boost_enable(h, 4, true); }, 4, true, false},
    {"get_boost null", [](int h, Outs&) { return pelmora_chan_get_boost_enable(h, 0, nullptr); }, 8, true, false},
    {"boost supported null", [](int h, Outs&) { return pelmora_chan_get_boost_enable_supported(h, nullptr); }, 8, true, false},
    // filter conversions
    {"bessel_value2freq null", [](int h, Outs&) { return pelmora_bessel_value2freq(h, 0, nullptr); }, 8, true, true},
    {"bessel_value2freq 256", [](int h, Outs& o) { return pelmora_bessel_value2freq(h, 256, &o.d); }, 10, true, false},
    {"bessel_value2freq -1", [](int h, Outs& o) { return pelmora_bessel_value2freq(h, -1, &o.d); }, 10, true, false},
    {"bessel_freq2value null", [](int h, Outs&) { return pelmora_bessel_freq2value(h, 1.0, nullptr); }, 8, true, true},
    {"bessel_freq2value 0 Hz", [](int h, Outs& o) { return pelmora_bessel_freq2value(h, 0.0, &o.i); }, 10, true, false},
    {"bessel_freq2value negative", [](int h, Outs& o) { return pelmora_bessel_freq2value(h, -3.0, &o.i); }, 10, true, false},
    {"hpf_value2freq model", [](int h, Outs& o) { return pelmora_hpf_value2freq(h, 1, &o.d); }, 2, true, false},
    {"hpf_freq2value null", [](int h, Outs&) { return pelmora_hpf_freq2value(h, 1.0, nullptr); }, 8, true, true},
    {"hpf_freq2value model", [](int h, Outs& o) { return pelmora_hpf_freq2value(h, 1.0, &o.i); }, 2, true, false},
};
// clang-format on

class Misuses : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        h = open(0);
        // A closed slot: handle 1 opened and closed again; handle 5 never opened.
        closed = open(1);
        ASSERT_EQ(pelmora_finalize(closed), PELMORA_ERR_OK);
    }
    int h = -1;
    int closed = -1;
};

TEST_F(Misuses, EveryExportRefusesABadHandleWith3AndWritesNothing) {
    for (const Export& e : handle_exports) {
        for (int bad : {-1, 1024, closed}) {
            Outs o;
            EXPECT_EQ(e.call(bad, o), PELMORA_ERR_BAD_HANDLE) << e.name << " on " << bad;
            EXPECT_TRUE(o.untouched()) << e.name << " on " << bad;
        }
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(Misuses, EachMisuseGivesItsCodeOneReportAndNoOutput) {
    for (const Misuse& m : misuses) {
        reports.clear();
        Outs o;
        EXPECT_EQ(m.call(h, o), m.code) << m.name;
        EXPECT_TRUE(o.untouched()) << m.name;
        if (m.reported) {
            EXPECT_EQ(reports, (std::vector<Report>{{h, m.code, pelmora_error_message(static_cast<PELMORA_ERRNUM>(m.code))}}))
                << m.name;
        } else {
            EXPECT_TRUE(reports.empty()) << m.name;
        }
        if (m.before_handle) {
            Outs bad;
            reports.clear();
            EXPECT_EQ(m.call(-5, bad), m.code) << m.name << " with a bad handle";
            EXPECT_TRUE(bad.untouched()) << m.name;
            EXPECT_TRUE(reports.empty()) << m.name;
        }
    }
}

TEST_F(Misuses, TheValidCallsOfTheTableSucceedOnTheOpenAmplifier) {
    // Guards the table above: its calls fail only because of the bad handle.
    const std::set<std::string> unsupported_here = {"finalize", "finalize_to_file", "get_gain1_label",
                                                    "get_gain2_label",
                                                    "hpf_value2freq", "hpf_freq2value", "chan_set_stimulus",
                                                    "chan_set_gain1", "chan_set_gain2"};
    for (const Export& e : handle_exports) {
        if (unsupported_here.count(e.name)) continue;
        Outs o;
        EXPECT_EQ(e.call(h, o), PELMORA_ERR_OK) << e.name;
    }
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace DariduzUVO::apitest

// What the checkout ships beside the program for its working directory
// (scripts/run.sh starts the program in the checkout): the pictures that the
// forms and panels read by relative paths, and the default protocols.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "protocols/amp_properties.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_element_row.h"
#include "shell/flow_welcome.h"
#include "shell/program_settings.h"

namespace {

namespace fs = std::filesystem;

const fs::path checkout = LAB_CHECKOUT_DIR;

// The working directory that scripts/run.sh gives the program.
struct InCheckout {
    InCheckout() : before(fs::current_path()) { fs::current_path(checkout); }
    ~InCheckout() { fs::current_path(before); }
    fs::path before;
};

// Every picture path in the program's sources and forms that is relative to
// the working directory (not a compiled resource ":/...").
std::set<QString> relative_image_paths() {
    const QRegularExpression path(R"((?<![:/\w.])((?:\.\./)*images/[\w.-]+\.(?:png|ico)))");
    std::set<QString> found;
    const QString lab = QString::fromStdString((checkout / "lab").string());
    QDirIterator it(lab, {"*.cpp", "*.h", "*.ui"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (file.startsWith(lab + "/tests/")) continue;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(f.readAll());
        for (auto m = path.globalMatch(text); m.hasNext();) found.insert(m.next().captured(1));
    }
    return found;
}

TEST(ShippedImages, EveryWorkingDirectoryPictureLoads) {
    InCheckout here;
    const std::set<QString> paths = relative_image_paths();
    // The element types, the welcome page, the free-run page and the group-box indicators at least.
    for (const char* known : {"images/stimulus_flat.png", "images/stimulus_ramp_down.png", "images/reload.png",
                              "images/pelmora_logo.png", "images/show_right_column.png", "images/checkbox_expand.png"})
        EXPECT_EQ(paths.count(known), 1u) << known;
    for (const QString& p : paths) {
        // A path leading out of the working directory is the user's to provide.
        if (p.startsWith("../")) continue;
        const QPixmap picture(p);
        EXPECT_FALSE(picture.isNull()) << p.toStdString();
    }
}

// An icon made from a missing file is not null, but draws nothing.
bool shows_picture(const QIcon& icon) { return !icon.pixmap(QSize(16, 16)).isNull(); }

TEST(ShippedImages, ElementTypeListAndRefreshButtonShowTheirPictures) {
    InCheckout here;
    const AmpProperties amp = AmpProperties::fallback();
    StimulusElement row(nullptr, &amp, 0, nullptr);
    auto* types = row.findChild<QComboBox*>("comboBox");
    ASSERT_NE(types, nullptr);
    ASSERT_EQ(types->count(), 6);
    for (int i = 0; i < types->count(); ++i) EXPECT_TRUE(shows_picture(types->itemIcon(i))) << "type " << i;

    IsolatedDirs dirs;  // a fresh home for the settings; back in the checkout to build the page
    use_no_amplifiers(dirs);
    RecordingPrompts prompts;
    ProgramSettings settings(0, nullptr);
    fs::current_path(checkout);
    FlowWelcome page(nullptr, &settings);
    auto* refresh = page.findChild<QPushButton*>("pushButton_Refresh");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(shows_picture(refresh->icon()));
    for (const char* name : {"label_4", "label_5"}) {
        auto* picture = page.findChild<QLabel*>(name);
        ASSERT_NE(picture, nullptr) << name;
        EXPECT_FALSE(picture->pixmap().isNull()) << name;
    }
}

// The levels of one sweep of a rendered stimulus, in stimulus units.
std::vector<double> sweep_levels(const Stimulus& s, int sweep) {
    std::vector<pelmora_stimulus_segment_ex> segments;
    s.appendSegments(segments);
    std::vector<double> levels;
    for (const auto& seg : segments) levels.push_back(seg.value + (seg.type == 1 ? sweep * seg.value_delta : 0.0));
    return levels;
}

TEST(ShippedProtocols, DefaultsReadAndDescribeWhatTheirNamesSay) {
    const fs::path folder = checkout / "protocols";
    struct Expected {
        const char* file;
        int mode;
        double hold;
        int sweeps;
        std::vector<std::vector<double>> levels;  // per sweep, in volts
    };
    std::vector<std::vector<double>> family;
    for (int k = 0; k < 13; ++k) family.push_back({-0.08, -0.08 + 0.01 * k, -0.08});
    const Expected cases[] = {
        {"default.vspx", 0, 0.0, 1, {{}}},
        {"hKv_-80mV_40mV.vspx", 4, -0.08, 13, family},
        {"hERG_-70mV_40mV_-30mV_-70mV.vspx", 4, -0.07, 1, {{-0.07, 0.04, -0.03, -0.07}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Protocol p;
        ASSERT_EQ(p.load((folder / c.file).string()), "");
        EXPECT_EQ(p.acquire_mode, c.mode);
        ASSERT_EQ(p.holding_voltage.size(), 1u);
        EXPECT_DOUBLE_EQ(p.holding_voltage[0], c.hold);
        EXPECT_EQ(p.sweeps_per_run, c.sweeps);
        ASSERT_EQ(p.stimuli.size(), 1u);
        EXPECT_EQ(p.stimuli[0].delta_count, c.sweeps);
        for (int k = 0; k < c.sweeps; ++k) {
            const std::vector<double> got = sweep_levels(p.stimuli[0], k);
            ASSERT_EQ(got.size(), c.levels[k].size()) << "sweep " << k;
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.levels[k][i], 1e-9) << "sweep " << k;
        }
    }
    // A newcomer's Play runs until Stop.
    Protocol gap_free;
    ASSERT_EQ(gap_free.load((folder / "default.vspx").string()), "");
    EXPECT_TRUE(gap_free.acquire_forever);
}

}  // namespace

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>
#include <qtestspontaneevent.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "acq_test_support.h"
#include "acquisition/capture_data.h"
#include "acquisition/ring_writer.h"
#include "graphs/channelselector.h"
#include "graphs/graphmulti.h"
#include "graphs/graphoptions.h"
#include "graphs/qpelmoragraph.h"
#include "lab_test_support.h"
#include "protocols/protocol.h"
#include "protocols/stimulus_element.h"
#include "shell/program_settings.h"

namespace {

std::vector<std::vector<int>> channels_of(const GraphMulti& grid) {
    std::vector<std::vector<int>> out;
    for (auto* g : grid.graphList()) out.push_back(g->selectedChannels());
    return out;
}

std::pair<int, int> cell_of(GraphMulti& grid, QWidget* w) {
    const int i = grid.findChild<QGridLayout*>("gridLayout")->indexOf(w);
    int r, c, rs, cs;
    grid.findChild<QGridLayout*>("gridLayout")->getItemPosition(i, &r, &c, &rs, &cs);
    return {r, c};
}

// One notch of the wheel as the window system delivers it: spontaneous, to
// the widget under the pointer at the centre of over, so that an ignored
// event goes up its parents.
void wheel_over(QWidget* over, int delta, Qt::KeyboardModifiers mods) {
    QWidget* window = over->window();
    const QPoint at = over->mapTo(window, over->rect().center());
    QWidget* target = window->childAt(at);
    if (!target) target = window;
    QWheelEvent event(target->mapFrom(window, at), window->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      mods, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::instance()->notify(target, &event);
}

// Shows the channels in one graph, or in one a channel with `multi`, as the
// user picks them in the channel list.
void choose_channels(GraphMulti& grid, bool multi, const std::vector<int>& channels) {
    grid.findChild<QCheckBox*>("checkBox_Grid")->setChecked(multi);
    QListWidget* list = grid.findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels;
    list->clearSelection();
    for (int c : channels) list->item(c)->setSelected(true);
}

// A flat level then a delta step at 10 kHz.
void make_step_protocol(Protocol& p) {
    p.sampling_rate = 10000;
    p.stimuli.clear();
    Stimulus s;
    s.elements.push_back(std::make_unique<flat_element>());
    s.elements.push_back(std::make_unique<delta_y_element>());
    p.stimuli.push_back(std::move(s));
}

// A grid on show with one graph per channel, four a row, of a stored
// capture of sines (as a playback of the 384-channel board shows it).
struct ShownGrid {
    ShownGrid(int channels, unsigned samples) : store(channels) {
        store.allocate(samples);
        for (int c = 0; c < channels; ++c) {
            for (unsigned i = 0; i < samples; ++i) store.samples[c][i] = float(1e-10 * std::sin(i * 0.01 + c));
            store.buildMinMax(c, samples);
        }
        grid.resize(712, 364);
        grid.samplePeriodChanged(5e-5);
        grid.setOnePer();
        grid.setDataPlayback(&store, "s", "A", nullptr);
        grid.show();
        QCoreApplication::processEvents();
    }
    CaptureData store;
    GraphMulti grid;
};

}  // namespace

TEST(ChannelSelector, ListsChannelsAndReportsTheSelection) {
    ChannelSelector sel;
    QSignalSpy spy(&sel, &ChannelSelector::selectedChannelsChanged);
    sel.setChannelCount(3);
    ASSERT_EQ(sel.listWidget_Channels->count(), 3);
    for (int i = 0; i < 3; ++i) {
        const QListWidgetItem* item = sel.listWidget_Channels->item(i);
        EXPECT_EQ(item->text(), QString::number(i + 1));
        EXPECT_EQ(item->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
        EXPECT_EQ(item->font().family(), "Courier New");
        EXPECT_EQ(item->font().pointSize(), 10);
    }
    QTest::mousePress(sel.pushButton_All, Qt::LeftButton);  // selects as the button goes down
    EXPECT_EQ(sel.selected_channels, (std::vector<int>{0, 1, 2}));
    QTest::mouseRelease(sel.pushButton_All, Qt::LeftButton);

    spy.clear();
    sel.setChannelCount(0);  // emptying a selected list reports an empty selection
    EXPECT_EQ(sel.listWidget_Channels->count(), 0);
    ASSERT_GE(spy.count(), 1);
    EXPECT_TRUE(sel.selected_channels.empty());
    sel.setChannelCount(100000);  // never more than the largest amplifier
    EXPECT_EQ(sel.listWidget_Channels->count(), 384);
}

TEST(GraphOptions, BoxesSetQuietlyClicksReportAndButtonsClose) {
    QWidget parent;
    auto* opts = new GraphOptions(&parent);
    opts->setWindowFlags(Qt::Popup);
    QSignalSpy v(opts, &GraphOptions::setVMarker), copy(opts, &GraphOptions::copyImageToClipboard),
        reset(opts, &GraphOptions::resetMarkers);
    opts->setVMarkerChecked(true);
    EXPECT_TRUE(opts->findChild<QCheckBox*>("checkBox_VMarkers")->isChecked());
    EXPECT_EQ(v.count(), 0);
    opts->show();
    QTest::mouseClick(opts->findChild<QCheckBox*>("checkBox_VMarkers"), Qt::LeftButton);
    ASSERT_EQ(v.count(), 1);
    EXPECT_FALSE(v.at(0).at(0).toBool());
    EXPECT_FALSE(opts->v_marker);
    EXPECT_TRUE(opts->isVisible());
    opts->findChild<QPushButton*>("pushButton_CopyImageToClipboard")->click();
    EXPECT_EQ(copy.count(), 1);
    EXPECT_FALSE(opts->isVisible());
    opts->show();
    opts->findChild<QPushButton*>("pushButton_ResetMarkers")->click();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_FALSE(opts->isVisible());
}

struct GridFixture : ::testing::Test {
    GridFixture() : store(12) {
        store.allocate(100);
        grid.resize(712, 364);
        grid.setDataPlayback(&store, "s", "A", nullptr);
    }
    void select(std::vector<int> channels) { grid.selectedChannelsChanged(channels); }
    CaptureData store;
    GraphMulti grid;
};

TEST_F(GridFixture, OneGraphShowsEverySelectedChannelInOrder) {
    EXPECT_EQ(grid.findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels->count(), 12);
    select({5, 2, 9});
    EXPECT_EQ(channels_of(grid), (std::vector<std::vector<int>>{{2, 5, 9}}));
    select({});
    EXPECT_EQ(channels_of(grid), (std::vector<std::vector<int>>{{}}));
}

TEST_F(GridFixture, MultiGraphLaysGraphsOutRowByRow) {
    grid.findChild<QSpinBox*>("spinBox_GridColumns")->setValue(2);
    grid.findChild<QCheckBox*>("checkBox_Grid")->setChecked(true);
    select({4, 0, 3, 1, 2});
    ASSERT_EQ(grid.graphList().size(), 5u);
    const std::pair<int, int> cells[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cell_of(grid, grid.graphList()[i]), cells[i]) << i;
        EXPECT_EQ(grid.graphList()[i]->selectedChannels(), std::vector<int>{i});
    }

    select({});
    EXPECT_TRUE(grid.graphList().empty());
    EXPECT_TRUE(grid.getMarkers().empty());
    grid.findChild<QCheckBox*>("checkBox_ZoomTogether")->setChecked(false);
    grid.findChild<QCheckBox*>("checkBox_ZoomTogether")->setChecked(true);

    select({0, 1, 2, 3, 4, 5, 6, 7});
    grid.setOnePer();
    ASSERT_EQ(grid.graphList().size(), 8u);
    EXPECT_EQ(cell_of(grid, grid.graphList()[7]), std::make_pair(1, 3));
}

TEST_F(GridFixture, ViewportsFollowTheFirstGraphAndLinkWhileZoomingTogether) {
    grid.findChild<QCheckBox*>("checkBox_Grid")->setChecked(true);
    select({0, 1, 2});
    auto& g = grid.graphList();
    g[0]->setViewport(1, 2, 3, 4, 5, 6);
    select({0, 1, 2});  // a selection change copies the first graph's view even when not linked
    EXPECT_EQ(g[2]->viewport(), g[0]->viewport());

    g[1]->zoomInT();  // linked: every graph follows, the sender included
    EXPECT_EQ(g[0]->viewport(), g[1]->viewport());
    EXPECT_DOUBLE_EQ(g[0]->viewport().t_range, 3 * 0.7);

    grid.findChild<QCheckBox*>("checkBox_ZoomTogether")->setChecked(false);
    g[1]->zoomInT();
    EXPECT_DOUBLE_EQ(g[0]->viewport().t_range, 3 * 0.7);
    grid.findChild<QCheckBox*>("checkBox_ZoomTogether")->setChecked(true);  // re-linking copies the first view
    EXPECT_EQ(g[1]->viewport(), g[0]->viewport());
}

TEST_F(GridFixture, StatesReachEveryGraphAndMarkersComeFromTheFirst) {
    QSignalSpy markers(&grid, &GraphMulti::updateMarkerPositions), drawn(&grid, &GraphMulti::drawMarkersChanged);
    grid.findChild<QCheckBox*>("checkBox_Grid")->setChecked(true);
    select({0, 1});
    grid.drawVMarkers(true);
    EXPECT_EQ(drawn.count(), 1);
    grid.setMarkers({0.001, 0.002});
    for (auto* g : grid.graphList()) EXPECT_EQ(g->getMarkers(), (std::vector<double>{0.001, 0.002}));
    for (auto* g : grid.graphList()) g->grab();
    ASSERT_EQ(markers.count(), 1);  // only the first graph's report is forwarded
    EXPECT_EQ(grid.getMarkers(), (std::vector<double>{0.001, 0.002}));
}

TEST_F(GridFixture, ProtocolsWithDeltaLevelsAndSweepsTurnStepScanOn) {
    QSignalSpy changed(&grid, &GraphMulti::stepscanChanged);
    Protocol p;
    p.stimuli.clear();
    p.sampling_rate = 10000;
    grid.protocolChanged(&p);  // no stimulus: only the period changes
    EXPECT_EQ(changed.count(), 0);

    Stimulus s;
    s.elements.push_back(std::make_unique<flat_element>());
    s.elements.push_back(std::make_unique<delta_y_element>());
    p.stimuli.push_back(std::move(s));
    std::vector<pelmora_stimulus_segment_ex> segments;
    p.stimuli.front().appendSegments(segments, 0);
    double T = 0;
    std::vector<double> deltas;
    for (const auto& seg : segments) {
        if (seg.type == 1) deltas.push_back(seg.value_delta);
        T += seg.type == 2 ? seg.duration * seg.ramp_steps : seg.duration;
    }
    ASSERT_FALSE(deltas.empty());

    p.sweeps_per_run = 5;
    select({0, 1, 2, 3, 4, 5});
    grid.protocolChanged(&p);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.at(0).at(0).toBool());
    EXPECT_EQ(changed.at(0).at(1).value<std::vector<double>>(), deltas);
    EXPECT_TRUE(grid.findChild<QCheckBox*>("checkBox_Grid")->isChecked());
    EXPECT_EQ(grid.findChild<QSpinBox*>("spinBox_GridColumns")->value(), 4);
    ASSERT_EQ(grid.graphList().size(), 6u);
    EXPECT_DOUBLE_EQ(grid.graphList()[5]->viewport().t_range, T);
    EXPECT_DOUBLE_EQ(grid.graphList()[5]->viewport().y_offset, 2e-9);

    p.sweeps_per_run = 1;
    grid.protocolChanged(&p);
    EXPECT_FALSE(changed.last().at(0).toBool());
    EXPECT_FALSE(grid.findChild<QCheckBox*>("checkBox_Grid")->isChecked());
    EXPECT_EQ(grid.graphList().size(), 1u);
}

// Another run of the same kind of protocol keeps the layout and channels the
// user chose; a change between step scan and plain traces lays out anew.
TEST_F(GridFixture, ARunOfTheSameKindKeepsTheUsersMultiGraphAndChannels) {
    Protocol p;
    make_step_protocol(p);
    p.sweeps_per_run = 5;
    auto* multi = grid.findChild<QCheckBox*>("checkBox_Grid");
    select({0, 1, 2, 3});
    grid.protocolChanged(&p);
    ASSERT_TRUE(multi->isChecked());
    ASSERT_EQ(grid.graphList().size(), 4u);

    multi->setChecked(false);
    select({2, 5});
    grid.graphList()[0]->setViewport(0, 1e-9, 0.5, 2e-9, 0.1, 2.5e-10);
    grid.protocolChanged(&p);  // Play after Stop
    EXPECT_FALSE(multi->isChecked());
    EXPECT_EQ(channels_of(grid), (std::vector<std::vector<int>>{{2, 5}}));
    EXPECT_DOUBLE_EQ(grid.graphList()[0]->viewport().t_range, 0.5);

    p.sweeps_per_run = 1;  // plain traces, then step scan again
    grid.protocolChanged(&p);
    p.sweeps_per_run = 5;
    grid.protocolChanged(&p);
    EXPECT_TRUE(multi->isChecked());
}

// The stores bound again with the same channels, as every run binds the IV's
// results, keep the user's selection; other stores list theirs, all selected.
TEST(GraphMultiStored, BindingTheSameStoresAgainKeepsTheUsersSelection) {
    CaptureData y(16), x(16), line(16), other(8);
    GraphMulti grid;
    grid.resize(712, 364);
    grid.setResults(true);
    grid.setDataPairsState(true);
    grid.setOnePer();
    grid.setDataResults(&y, &x, &line, "V", "A", nullptr, 13, 0.01);
    ASSERT_EQ(grid.graphList().size(), 16u);
    auto* list = grid.findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels;
    list->clearSelection();
    list->item(1)->setSelected(true);
    list->item(3)->setSelected(true);
    ASSERT_EQ(channels_of(grid), (std::vector<std::vector<int>>{{1}, {3}}));

    grid.setDataResults(&y, &x, &line, "V", "A", nullptr, 13, 0.01);
    EXPECT_EQ(channels_of(grid), (std::vector<std::vector<int>>{{1}, {3}}));

    grid.setDataResults(&other, &x, &line, "V", "A", nullptr, 13, 0.01);
    EXPECT_EQ(grid.graphList().size(), 8u);
}

// A grid of many graphs keeps every graph readable at the grid's default size
// and scrolls: on the 384-channel board each graph draws its channel, the
// last one brought into view as the first; 16 graphs fit as they did.
TEST(GraphMultiStored, ManyGraphsKeepTheirHeightAndScroll) {
    for (int channels : {16, 384}) {
        SCOPED_TRACE(channels);
        ShownGrid shown(channels, 2000);
        GraphMulti& grid = shown.grid;
        ASSERT_EQ(grid.graphList().size(), static_cast<std::size_t>(channels));
        auto* scroll = grid.findChild<QScrollArea*>("scrollArea_Graphs");
        ASSERT_NE(scroll, nullptr);
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), channels > 16);
        for (QPelmoraGraph* g : {grid.graphList().front(), grid.graphList().back()}) {
            scroll->ensureWidgetVisible(g, 0, 0);
            QCoreApplication::processEvents();
            EXPECT_FALSE(g->visibleRegion().isEmpty());
            g->autoScale();
            const QImage img = g->grab().toImage();
            const graph::Rgb rgb = graph::channel_colour(g->selectedChannels().at(0));
            const QColor colour(graph::colour_byte(rgb.r), graph::colour_byte(rgb.g), graph::colour_byte(rgb.b));
            int drawn = 0;
            for (int py = 0; py < img.height(); ++py)
                for (int px = 0; px < img.width(); ++px) drawn += img.pixelColor(px, py) == colour;
            EXPECT_GT(drawn, 100);
            EXPECT_GE(g->height(), 40);
            EXPECT_GE(g->gridLabels().size(), 2u);  // a time label and a value label at least
            if (channels == 384) {  // at its least size a graph names its channel in place of a title
                EXPECT_TRUE(g->title().isEmpty());
                const QString name = "Ch " + QString::number(g->selectedChannels().at(0) + 1);
                EXPECT_TRUE(std::any_of(g->gridLabels().begin(), g->gridLabels().end(),
                                        [&](const auto& label) { return label.text == name; }))
                    << name.toStdString();
            }
        }
    }
}

TEST_F(GridFixture, ImageExportWritesAPngUnlessCancelled) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    select({0});
    grid.saveImageToFile();  // cancelled: nothing written
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Save Graph Image");
    EXPECT_TRUE(std::filesystem::is_empty(dirs.work));
    const std::string path = (dirs.work / "graphs.png").string();
    prompts.file_answer = QString::fromStdString(path);
    grid.saveImageToFile();
    QImage img(QString::fromStdString(path), "PNG");
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), grid.findChild<QFrame*>("frame_Graphs")->size());
}

TEST(GraphMultiLive, StandByAmplifierLeavesNoSourceAndARealOneBindsItsStore) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    GraphMulti grid;
    AmpInterface standby(-1, &settings, false);
    grid.setData(&standby, nullptr);
    EXPECT_EQ(grid.findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels->count(), 0);

    AmpInterface amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(amp.valid);
    grid.setData(&amp, nullptr);
    const int n = amp.hw_props.nchans;
    EXPECT_EQ(grid.findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels->count(), n);
    ASSERT_EQ(grid.graphList().size(), 1u);
    EXPECT_EQ(static_cast<int>(grid.graphList()[0]->selectedChannels().size()), n);
    grid.setData(nullptr, nullptr);  // unbinding before the amplifier goes
}

TEST(GraphMultiLive, RebindsAfterItsAmplifierWasDestroyed) {
    // The owner may destroy the bound interface before it hands over the
    // next one, the stand-by interface or none; the grid must not reach into
    // the destroyed one, neither while rebinding nor when it paints.
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface standby(-1, &settings, false);
    for (const char* next_kind : {"amplifier", "stand-by", "none"}) {
        SCOPED_TRACE(next_kind);
        GraphMulti grid;
        auto first = std::make_unique<AmpInterface>(open_first_amplifier(), &settings, true);
        ASSERT_TRUE(first->valid);
        grid.setData(first.get(), nullptr);
        first.reset();

        std::unique_ptr<AmpInterface> next;
        if (std::string(next_kind) == "amplifier") {
            next = std::make_unique<AmpInterface>(open_first_amplifier(), &settings, true);
            ASSERT_TRUE(next->valid);
        }
        grid.setData(next ? next.get() : std::string(next_kind) == "stand-by" ? &standby : nullptr, nullptr);
        EXPECT_EQ(grid.findChild<ChannelSelector*>("widget_ChannelSelector")->listWidget_Channels->count(),
                  next ? next->hw_props.nchans : 0);
        grid.resize(400, 300);
        EXPECT_FALSE(grid.grab().isNull());
        grid.setData(nullptr, nullptr);
    }
}

// The wheel over a grid that scrolls scrolls it, as over any panel; with Alt
// or Ctrl held (the graphs' zoom keys) it zooms the graph under the pointer.
// A grid that fits has nothing to scroll: there the wheel zooms.
TEST(GraphMultiStored, TheWheelScrollsAGridThatScrollsAndZoomsWithAModifier) {
    const struct {
        int channels;
        Qt::KeyboardModifiers mods;
        bool scrolls;
    } cases[] = {{384, Qt::NoModifier, true},
                 {384, Qt::AltModifier, false},
                 {384, Qt::ControlModifier, false},
                 {4, Qt::NoModifier, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, modifiers " + std::to_string(int(c.mods)));
        ShownGrid shown(c.channels, 200);
        GraphMulti& grid = shown.grid;
        QScrollBar* bar = grid.findChild<QScrollArea*>("scrollArea_Graphs")->verticalScrollBar();
        QPelmoraGraph* g = grid.graphList().at(1);
        g->grab();  // a paint sets the zoom limits
        const int position = bar->value();
        const graph::Viewport view = g->viewport();
        wheel_over(g, -120, c.mods);
        QCoreApplication::processEvents();
        EXPECT_EQ(bar->value() > position, c.scrolls);
        EXPECT_EQ(g->viewport() == view, c.scrolls);
    }
}

// Graphs with nothing to draw yet: the membrane test's command graph before
// its start shows millivolts, a live graph before its run the sweep of the
// protocol it is given, in the prefix of their own unit.
TEST(GraphMultiEmpty, GraphsSpanTheSweepTheyWillShowInTheirUnit) {
    GraphMulti grid;
    grid.resize(712, 364);
    grid.showStimGraph(true);
    auto* command = grid.findChild<QPelmoraGraph*>("graph_Stimulus");
    ASSERT_NE(command, nullptr);
    command->grab();
    EXPECT_EQ(command->title(), "mV vs s");
    EXPECT_DOUBLE_EQ(command->viewport().y_range, 0.1);

    Protocol p;
    make_step_protocol(p);
    std::vector<pelmora_stimulus_segment_ex> segments;
    p.stimuli.front().appendSegments(segments, 0);
    double T = 0;
    for (const auto& seg : segments) T += seg.type == 2 ? seg.duration * seg.ramp_steps : seg.duration;
    ASSERT_GT(T, 0);
    p.sweeps_per_run = 1;
    CaptureData before_the_run(4);  // a graph for each of four channels, none with a sample yet
    grid.setDataPlayback(&before_the_run, "s", "A", nullptr);
    grid.setOnePer();
    grid.protocolChanged(&p);
    ASSERT_EQ(grid.graphList().size(), 4u);
    for (QPelmoraGraph* g : grid.graphList()) {
        EXPECT_DOUBLE_EQ(g->viewport().t_offset, 0);
        EXPECT_DOUBLE_EQ(g->viewport().t_range, T);
        EXPECT_DOUBLE_EQ(g->viewport().y_range, 1e-9);
    }

    // An IV grid before its first point spans the protocol's steps, -80 ... +40 mV.
    GraphMulti iv;
    CaptureData y(4), x(4), line(4);
    iv.setResults(true);
    iv.setDataPairsState(true);
    iv.samplePeriodChanged(1.0);
    iv.setOnePer();
    iv.setResultsFirstLevel(-0.08);
    iv.setDataResults(&y, &x, &line, "V", "A", nullptr, 13, 0.01);
    ASSERT_EQ(iv.graphList().size(), 4u);
    for (QPelmoraGraph* g : iv.graphList()) {
        const graph::Viewport v = g->viewport();
        EXPECT_LT(-v.t_offset, -0.08);
        EXPECT_GT(v.t_range - v.t_offset, 0.04);
        EXPECT_LT(v.t_range, 0.2);
    }
}

// A store filled after the graphs first drew it, as the playback of a file
// is read section by section into a store sized at its start: every
// update_graphs draws what the store holds now, at the same size and view.
TEST(GraphMultiStored, SweepsWrittenAfterAPaintAreDrawnAtTheNextUpdate) {
    constexpr unsigned sweep = 4000;
    constexpr int sweeps = 3;
    constexpr double period = 5e-5;
    CaptureData store(1);
    store.allocate(sweep * sweeps);  // zeros until the reader gets there
    GraphMulti grid;
    grid.resize(712, 364);
    grid.samplePeriodChanged(period);
    grid.setDataPlayback(&store, "s", "A", nullptr);
    grid.set_step_scan(true);
    grid.setStepScanWindowSize(sweep * period, sweep * period, sweeps);
    grid.show();
    QCoreApplication::processEvents();
    QPelmoraGraph* g = grid.graphList().at(0);
    const auto row_of = [&](double v) {
        const graph::Viewport view = g->viewport();
        return int((g->height() - 1) - (v + view.y_offset) * g->height() / view.y_range);
    };
    const graph::Rgb rgb = graph::channel_colour(0);
    const QColor colour(graph::colour_byte(rgb.r), graph::colour_byte(rgb.g), graph::colour_byte(rgb.b));
    const auto drawn_at = [&](const QImage& img, double v) {
        int n = 0;
        for (int x = img.width() * 6 / 10; x < img.width() * 9 / 10; ++x) n += img.pixelColor(x, row_of(v)) == colour;
        return n;
    };
    ASSERT_EQ(drawn_at(g->grab().toImage(), 1e-9), 0);  // the first paint: zeros

    // The rest of the file arrives: the second half of every sweep at 1 nA.
    for (int k = 0; k < sweeps; ++k)
        for (unsigned i = sweep / 2; i < sweep; ++i) store.samples[0][k * sweep + i] = 1e-9f;
    store.buildMinMax(0, sweep * sweeps);
    grid.update_graphs();
    const QImage img = g->grab().toImage();
    EXPECT_GT(drawn_at(img, 1e-9), img.width() / 5);
    EXPECT_EQ(drawn_at(img, 0.0), 0);
}

namespace {

// Writes `count` samples of `pA` picoamperes (alternating by `noise` either
// way) into channel ch of a live store, as the acquisition does.
unsigned write_block(CaptureData& store, int ch, unsigned position, unsigned count, int pA, int noise, int ring) {
    std::vector<short> raw(count);
    for (unsigned i = 0; i < count; ++i) raw[i] = short(pA + (i % 2 ? noise : -noise));
    return write_ring_block(store, ch, position, raw.data(), count, 1e-12, {}, ring);
}

bool shows(const graph::Viewport& v, double lo, double hi) { return -v.y_offset <= lo && hi <= v.y_range - v.y_offset; }

}  // namespace

// The first run of a protocol on a live grid: from its first frame the graphs
// span the whole sweep, with values from the unit's typical span widened to
// what arrives, never the few picoamperes of the first frame; once the first
// sweep is whole (the episodic run ended, the continuous ring filled) they
// fit all of it, all alike while "Zoom Together" is ticked. The next run of
// the same protocol keeps the view the user chose. The main window asks for
// the scale at each start; the tabbed window's grids scale every run.
TEST(GraphMultiLive, TheFirstRunIsScaledToItsWholeSweepAlike) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(amp.valid);
    AcquireThread* t = amp.getAcquireThread();
    CaptureData& store = t->capture_data;
    for (const bool continuous : {false, true}) {
        SCOPED_TRACE(continuous ? "continuous" : "episodic");
        GraphMulti grid;
        grid.resize(712, 364);
        grid.setData(&amp, nullptr);
        const bool each_run = continuous;
        grid.setScaleEachRun(each_run);
        t->continuous = continuous;
        Protocol p;
        make_step_protocol(p);
        p.sweeps_per_run = 1;
        grid.protocolChanged(&p);  // 10 kHz
        std::vector<pelmora_stimulus_segment_ex> segments;
        p.stimuli.front().appendSegments(segments, 0);
        double T = 0;
        for (const auto& seg : segments) T += seg.type == 2 ? seg.duration * seg.ramp_steps : seg.duration;
        const unsigned n = unsigned(std::lround(T / 1e-4));
        ASSERT_GT(n, 100u);
        choose_channels(grid, true, {0, 1});
        ASSERT_EQ(grid.graphList().size(), 2u);
        auto views_alike = [&] { return grid.graphList()[0]->viewport() == grid.graphList()[1]->viewport(); };

        // A run: the store as the acquisition makes it, then its frames.
        const int ring = continuous ? int(n) : int(n + 1000);
        auto start = [&] {
            store.clear(-1);
            if (continuous) store.resize(n, true, -1);
            store.restartRingClock(-1);
            if (!each_run) grid.scaleOnNextFrame();
            emit t->acquireStarted();
        };
        start();
        unsigned at0 = write_block(store, 0, 0, n / 10, -190, 10, ring);
        unsigned at1 = write_block(store, 1, 0, n / 10, -90, 1, ring);
        emit t->frameReady();
        for (QPelmoraGraph* g : grid.graphList()) {
            const graph::Viewport v = g->viewport();
            EXPECT_DOUBLE_EQ(v.t_offset, 0);
            EXPECT_NEAR(v.t_range, T, 1e-9);
            EXPECT_TRUE(shows(v, -200e-12, -89e-12));
            EXPECT_GT(v.y_range, 500e-12);  // not the first frame's 20 pA
        }
        EXPECT_TRUE(views_alike());

        // The step arrives on channel 0: the views widen to take it in.
        at0 = write_block(store, 0, at0, n / 2, 2000, 0, ring);
        at1 = write_block(store, 1, at1, n / 2, -90, 1, ring);
        emit t->frameReady();
        EXPECT_TRUE(shows(grid.graphList()[0]->viewport(), -200e-12, 2000e-12));
        EXPECT_TRUE(views_alike());

        // The sweep is whole: the views fit all it holds.
        write_block(store, 0, at0, n - n / 10 - n / 2, -190, 0, ring);
        write_block(store, 1, at1, n - n / 10 - n / 2, -90, 1, ring);
        emit t->frameReady();
        if (!continuous) emit t->first_run_ended();
        for (QPelmoraGraph* g : grid.graphList()) {
            const graph::Viewport v = g->viewport();
            EXPECT_NEAR(v.t_range, T, 1e-9);
            EXPECT_NEAR(v.y_range, 2200e-12 * 1.5, 1e-12);  // the data fill two thirds
            EXPECT_TRUE(shows(v, -200e-12, 2000e-12));
        }
        EXPECT_TRUE(views_alike());

        // The user zooms; the next run of the same protocol keeps the view.
        grid.graphList()[1]->zoomInY();
        const graph::Viewport chosen = grid.graphList()[0]->viewport();
        start();
        write_block(store, 0, 0, n, -190, 10, ring);
        write_block(store, 1, 0, n, -90, 1, ring);
        emit t->frameReady();
        emit t->first_run_ended();
        EXPECT_EQ(grid.graphList()[0]->viewport(), chosen);
        EXPECT_TRUE(views_alike());
        grid.setData(nullptr, nullptr);
    }
    t->continuous = false;
}

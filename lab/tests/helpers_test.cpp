#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <cmath>
#include <limits>

#include "shell/helpers.h"
#include "shell/prompts.h"

using Channels = std::vector<int>;

TEST(ChannelList, ParsesItemsRangesAndOffsets) {
    const struct {
        const char* text;
        int offset;
        Channels expected;
    } cases[] = {
        {"1,3,5-8", 0, {1, 3, 5, 6, 7, 8}},
        {"1,3,5-8", -1, {0, 2, 4, 5, 6, 7}},
        {"5,3,5,4", 0, {3, 4, 5}},
        {" 2 , 4 - 6", 0, {2, 4, 5, 6}},
        {",,1,,3,", 0, {1, 3}},
        {"+7", 0, {7}},
        {"0-383", 0, {}},  // filled below: the largest range accepted
        {"", 0, {}},
        {",,,", 0, {}},
        {"8-5", 0, {}},
        {"1-2-3", 0, {}},
        {"a", 0, {}},
        {"3-", 0, {}},
        {"-3", 0, {}},
        {"1,x", 0, {}},
        {"0-384", 0, {}},
        {"0-2000000000", 0, {}},
        {"2147483647", 1, {}},
    };
    for (const auto& c : cases) {
        Channels expected = c.expected;
        if (std::string(c.text) == "0-383")
            for (int i = 0; i < 384; ++i) expected.push_back(i);
        EXPECT_EQ(parse_channel_list(QString::fromLatin1(c.text), c.offset), expected)
            << "text \"" << c.text << "\" offset " << c.offset;
    }
}

TEST(ChannelList, ManyItemsBeyondTheLargestChannelCountGiveNoList) {
    QStringList items;
    for (int i = 0; i < 400; ++i) items << QString::number(i);
    EXPECT_TRUE(parse_channel_list(items.join(','), 0).empty());
    // Repeats of the same channels stay within the limit.
    QString repeated;
    for (int i = 0; i < 1000; ++i) repeated += QStringLiteral("0-9,");
    EXPECT_EQ(parse_channel_list(repeated, 0).size(), 10u);
}

TEST(ChannelList, FormatsRunsAndRoundTrips) {
    const struct {
        Channels input;
        const char* text;
    } cases[] = {
        {{3, 1, 2, 2, 7, 9, 10}, "1-3,7,9-10"},
        {{1, 2, 3, 5, 7, 8}, "1-3,5,7-8"},
        {{4}, "4"},
        {{4, 5}, "4-5"},
        {{}, ""},
        {{-2, -1}, "-2--1"},
        {{std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max()}, "2147483646-2147483647"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_channel_list(c.input), c.text);
        if (!c.input.empty() && c.input.front() >= 0 && c.input.size() < 10) {
            Channels sorted = c.input;
            sort_unique(sorted);
            EXPECT_EQ(parse_channel_list(QString::fromStdString(format_channel_list(c.input)), 0), sorted);
        }
    }
}

TEST(SiPrefix, ChoosesTheBandOfTheMagnitude) {
    const struct {
        double value;
        double scale;
        const char* prefix;
    } cases[] = {
        {0.0, 1, ""},
        {std::nan(""), 1, ""},
        {-2.5e-9, 1e-9, "n"},
        {999.0, 1, ""},
        {1.0, 1, ""},
        {1000.0, 1000, "k"},
        {1e6, 1000, "k"},
        {1.5e6, 1e6, "M"},
        {0.001, 1e-3, "m"},
        {0.000999, 1e-6, "u"},
        {1e-25, 1e-24, "y"},
        {1e30, 1e24, "Y"},
        {std::numeric_limits<double>::infinity(), 1e24, "Y"},
        {-std::numeric_limits<double>::infinity(), 1e24, "Y"},
    };
    for (const auto& c : cases) {
        const SiPrefix p = si_prefix(c.value);
        EXPECT_EQ(p.scale, c.scale) << c.value;
        EXPECT_EQ(p.prefix, c.prefix) << c.value;
    }
}

TEST(TextConversion, KeepsTheLowByteOfEachUnit) {
    const std::wstring wide{L'A', wchar_t(0x00E9), wchar_t(0x0141), L'\0', L'z'};
    const std::string narrow = wstring_to_string(wide);
    ASSERT_EQ(narrow.size(), 5u);
    EXPECT_EQ(narrow, std::string("A\xE9\x41\0z", 5));
    EXPECT_EQ(wcstr_to_string(nullptr), "<NULL>");
}

TEST(LanczosKernel, IsNormalisedAndSymmetric) {
    const struct {
        double width;
        int quality;
        std::vector<double> expected;
    } cases[] = {
        {3, 1, {0.1274, 0.7452, 0.1274}},
        {4, 1, {8.4e-34, 0.2238, 0.5523, 0.2238, 8.4e-34}},
    };
    for (const auto& c : cases) {
        const std::vector<double> k = lanczos_kernel(c.width, c.quality);
        ASSERT_EQ(k.size(), c.expected.size());
        double sum = 0;
        for (std::size_t i = 0; i < k.size(); ++i) {
            EXPECT_NEAR(k[i], c.expected[i], 1e-4) << "tap " << i;
            EXPECT_DOUBLE_EQ(k[i], k[k.size() - 1 - i]);
            sum += k[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    const std::vector<double> nine = lanczos_kernel(4, 2);
    ASSERT_EQ(nine.size(), 9u);
    EXPECT_NEAR(nine[1], -0.0315, 1e-3);
    EXPECT_LT(nine[7], 0);
}

TEST(LanczosKernel, RefusesWidthsAndQualitiesItCannotBuild) {
    for (auto [width, quality] : {std::pair{-3.0, 1}, {0.0, 1}, {3.0, 0}, {3.0, -2}, {1e9, 1},
                                  {std::nan(""), 1}, {std::numeric_limits<double>::infinity(), 1}})
        EXPECT_TRUE(lanczos_kernel(width, quality).empty()) << width << " " << quality;
}

// A box re-texted while it is open (the exit question when a recording ends)
// keeps its size, so that its buttons stay under the pointer.
TEST(Prompts, ABoxReTextedWhileOpenKeepsItsSize) {
    Prompts* installed = &prompts();
    setPrompts(nullptr);
    struct Restore {
        Prompts* p;
        ~Restore() { setPrompts(p); }
    } restore{installed};
    const QString title = QStringLiteral("Application");
    QSize before, after;
    QPoint exit_before, exit_after;
    QTimer::singleShot(0, [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->windowTitle() == title) box = b;
        if (!box) return;
        QAbstractButton* exit = box->buttons().front();
        QCoreApplication::processEvents();
        before = box->size();
        exit_before = exit->mapTo(box, QPoint());
        prompts().retext(title, QStringLiteral("Are you sure you would like to exit?"));
        QCoreApplication::processEvents();
        after = box->size();
        exit_after = exit->mapTo(box, QPoint());
        box->reject();
    });
    prompts().message(nullptr, Prompts::Icon::Question, title,
                      QStringLiteral("Recording to /home/user/captures/20261216_214244_747.qrf is in progress; exiting "
                                     "stops it.\nAre you sure you would like to exit?"),
                      {QStringLiteral("Exit"), QStringLiteral("Cancel")}, 1, 1);
    ASSERT_TRUE(before.isValid());
    EXPECT_EQ(after, before);
    EXPECT_EQ(exit_after, exit_before);
}

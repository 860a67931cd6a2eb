/*
 * Runs the text and number helpers over tables of inputs with their expected results, then checks
 * that message boxes and progress dialogs can change their text while on screen. The table tests
 * mostly feed one row to one helper and print the row's input on a failure. The dialog tests need
 * a running QApplication: they show a real window, change its text, let Qt handle the pending
 * events so that the layout settles, and only then compare sizes and positions with those noted
 * before the change.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <cmath>
#include <limits>

#include "shell/helpers.h"
#include "shell/prompts.h"

using Channels = std::vector<int>;

// The result is sorted and free of duplicates, so "5,3,5,4" gives 3, 4, 5. Empty items between
// commas are skipped, but one malformed item such as "x" or "8-5" voids the whole list. The offset
// is added to each number: "1,3,5-8" with -1 gives 0, 2, 4 to 7. In the last row that sum would
// exceed the largest int, and the list comes back empty.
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
        // "0-383" names 384 channels, which are built here instead of being written out in the
        // table. "0-384" would be 385 and is expected to give nothing.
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
    // This names 10000 channels but only ten different ones, so the limit has to apply to distinct
    // channels and not to the numbers written. The comma left at the end adds an empty item, which
    // is skipped.
    for (int i = 0; i < 1000; ++i) repeated += QStringLiteral("0-9,");
    EXPECT_EQ(parse_channel_list(repeated, 0).size(), 10u);
}

// The input may be unsorted and hold duplicates: 3, 1, 2, 2 becomes the run "1-3". Two neighbours
// already form a range, as in "4-5". The row at the largest int fails if a loop steps past the end
// of its run and overflows.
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
        // Only lists that start at zero or above are read back, because the parser refuses a
        // leading minus: "-2--1" can be written but not parsed.
        if (!c.input.empty() && c.input.front() >= 0 && c.input.size() < 10) {
            Channels sorted = c.input;
            // The parser returns its channels sorted and unique, so a copy of the input is brought
            // into that form before the two are compared.
            sort_unique(sorted);
            EXPECT_EQ(parse_channel_list(QString::fromStdString(format_channel_list(c.input)), 0), sorted);
        }
    }
}

// The sign plays no part, and zero and NaN fall back to no prefix. The band edges differ: 1000
// already takes "k", while 1e6 still takes "k" and "M" starts above it. Magnitudes outside the
// table, infinities included, take the outermost prefix on their side.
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
        {0.000999, 1e-6, "\u00b5"},
        {-4.7e-6, 1e-6, "\u00b5"},
        {1e-6, 1e-6, "\u00b5"},
        {9.99e-7, 1e-9, "n"},
        {1e-25, 1e-24, "y"},
        {1e30, 1e24, "Y"},
        {std::numeric_limits<double>::infinity(), 1e24, "Y"},
        {-std::numeric_limits<double>::infinity(), 1e24, "Y"},
    };
    for (const auto& c : cases) {
        const SiPrefix p = si_prefix(c.value);
        // The scales are compared exactly, so one computed by repeated multiplication could miss
        // by its last bit and fail here.
        EXPECT_EQ(p.scale, c.scale) << c.value;
        EXPECT_EQ(p.prefix, c.prefix) << c.value;
    }
}

// A device's label of a value with its unit, as the program shows it.
TEST(UnitLabelText, OneBlankBeforeTheUnitAndTheMicroSign) {
    // A "u" turns into the micro sign only in front of a unit, as in "uF" or "uOhm"; the word
    // "units" stays as it is. A label that already has its blank and micro sign comes back
    // unchanged, so converting it twice does no harm.
    const struct {
        const char* label;
        const char* shown;
    } cases[] = {
        {" 0.01uF", "0.01 \u00b5F"},
        {"10.00uF", "10.00 \u00b5F"},
        {"10.33 uF", "10.33 \u00b5F"},
        {"0.01 \u00b5F", "0.01 \u00b5F"},
        {"-70mV", "-70 mV"},
        {"50Hz", "50 Hz"},
        {"2u", "2 u"},        // a lone "u" is no prefix
        {"5 units", "5 units"},
        {"40us", "40 \u00b5s"},
        {"1.5 uOhm", "1.5 \u00b5Ohm"},
        {"12", "12"},         // no unit: nothing to part
        {"Slew 3", "Slew 3"}, // no leading number: only trimmed
        {"  ", ""},
        {"", ""},
    };
    // The micro sign takes two bytes in UTF-8, so the label is decoded as UTF-8 and the result
    // encoded the same way for the comparison.
    for (const auto& c : cases)
        EXPECT_EQ(unit_label_text(QString::fromUtf8(c.label)).toStdString(), c.shown) << c.label;
}

TEST(TextConversion, KeepsTheLowByteOfEachUnit) {
    const std::wstring wide{L'A', wchar_t(0x00E9), wchar_t(0x0141), L'\0', L'z'};
    const std::string narrow = wstring_to_string(wide);
    ASSERT_EQ(narrow.size(), 5u);
    // The explicit length keeps the embedded zero and the "z" after it; without it the string
    // would end after three characters. 0x0141 loses its high byte and becomes 0x41, which is "A".
    EXPECT_EQ(narrow, std::string("A\xE9\x41\0z", 5));
    EXPECT_EQ(wcstr_to_string(nullptr), "<NULL>");
}

// The expected taps follow from sampling the kernel at steps of 2 / width. For width 4 and quality
// 1 the points are -1, -0.5, 0, 0.5 and 1 with raw values 0, 0.405, 1, 0.405 and 0; divided by
// their sum of 1.81 they give 0.2238 and 0.5523. The outer taps are 8.4e-34 and not zero because
// sin(pi) is not exactly zero in floating point.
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
    // Quality 2 reaches out to -2 and 2, which makes nine taps at steps of 0.5. Taps 1 and 7 lie
    // at -1.5 and 1.5, in the side lobes where the kernel is negative.
    const std::vector<double> nine = lanczos_kernel(4, 2);
    ASSERT_EQ(nine.size(), 9u);
    EXPECT_NEAR(nine[1], -0.0315, 1e-3);
    EXPECT_LT(nine[7], 0);
}

TEST(LanczosKernel, RefusesWidthsAndQualitiesItCannotBuild) {
    // NaN fails every ordered comparison, so a test for width <= 0 alone would let it through. 1e9
    // is a valid number but would need about a billion taps.
    for (auto [width, quality] : {std::pair{-3.0, 1}, {0.0, 1}, {3.0, 0}, {3.0, -2}, {1e9, 1},
                                  {std::nan(""), 1}, {std::numeric_limits<double>::infinity(), 1}})
        EXPECT_TRUE(lanczos_kernel(width, quality).empty()) << width << " " << quality;
}

// A box re-texted while it is open (the exit question or "Delete last
// record?" while a repeating recording moves on to its next file) shows all of
// its new text, and its buttons stay where they were on the screen. The box
// is the same whatever started the recording (board, window): the texts are
// the axis here, longer and shorter, with paths that break at blanks only or
// nowhere at all.
TEST(Prompts, ABoxReTextedWhileOpenShowsAllOfItsTextWithItsButtonsStill) {
    const QString dir = QStringLiteral("/home/user/PelmoraLab/captures/");
    const QString exit_text = QStringLiteral("Recording to %1 is in progress; exiting stops it.\nAre you sure you "
                                             "would like to exit?");
    // The path has no blank at which a label could wrap, and its 160 filler characters make it
    // long. The row that uses it sets the unbroken flag.
    const QString unbroken = dir + QString(160, QLatin1Char('x')) + QStringLiteral("_123516_286.qrf");
    const struct {
        const char* name;
        QString title, first, next;
        bool unbroken = false;
    } cases[] = {
        {"exit, next file", QStringLiteral("Application"), exit_text.arg(dir + "20261217_123516_286.qrf"),
         exit_text.arg(dir + "20261217_123517_301.qrf")},
        {"exit, shorter", QStringLiteral("Application"), exit_text.arg(dir + "20261217_123516_286.qrf"),
         QStringLiteral("Are you sure you would like to exit?")},
        {"deletion, longer", QStringLiteral("Delete last record?"),
         QStringLiteral("Confirm deletion of: ") + dir + "20261217_123516_286.qrf.",
         QStringLiteral("Confirm deletion of: ") + dir + "20261217_123516_286.qrf,\n" + dir +
             "20261217_123517_301.qrf."},
        {"deletion, a path without break points", QStringLiteral("Delete last record?"),
         QStringLiteral("Confirm deletion of: ") + dir + "20261217_123516_286.qrf.",
         QStringLiteral("Confirm deletion of: ") + unbroken + ".", true},
        {"short, then long", QStringLiteral("Delete last record?"), QStringLiteral("Confirm deletion of: a.qrf."),
         QStringLiteral("Confirm deletion of: ") + dir + "20261217_123516_286.qrf,\n" + dir +
             "20261217_123517_301.qrf."},
    };
    // The installed object is remembered so that it can be put back. After the reset, prompts()
    // has to open a real QMessageBox, because the checks below search for one among the
    // application's windows.
    Prompts* installed = &prompts();
    setPrompts(nullptr);
    struct Restore {
        Prompts* p;
        ~Restore() { setPrompts(p); }
    } restore{installed};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool looked = false;
        // message() blocks in the box's own event loop until the box closes, so the checks are
        // queued beforehand and run inside that loop. Capturing by reference works because
        // message() has not returned yet when they run.
        QTimer::singleShot(0, [&] {
            QMessageBox* box = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->windowTitle() == c.title)
                    box = b;
            if (!box) return;
            // Closes the box on each way out of the checks, including the early return of a failed
            // ASSERT. Without it message() would go on waiting.
            struct Close {
                QMessageBox* box;
                ~Close() { box->reject(); }
            } close{box};
            // This is the object name Qt itself gives to the text label of a QMessageBox.
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(label, nullptr);
            // The whole text fits the label, and the label lies inside the box.
            auto shows_all = [&](const QString& text) {
                EXPECT_EQ(label->text(), text);
                // A line without break points is wrapped anywhere at the width
                // the screen allows (the label's own minimum ignores that).
                if (!c.unbroken) {
                    EXPECT_LE(label->minimumSizeHint().width(), label->width()) << label->text().toStdString();
                }
                // The height the wrapped text needs at the label's present width; if it were more
                // than the label has, the last lines would be cut off.
                EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
                EXPECT_TRUE(box->rect().contains(label->geometry())) << label->text().toStdString();
            };
            QCoreApplication::processEvents();
            shows_all(c.first);
            std::vector<QPoint> before;
            // Screen coordinates reveal both a button that moves within the box and a box that
            // moves as a whole.
            for (QAbstractButton* b : box->buttons()) before.push_back(b->mapToGlobal(QPoint()));
            const QSize size_before = box->size();
            prompts().retext(c.title, c.next);
            QCoreApplication::processEvents();
            shows_all(c.next);
            std::vector<QPoint> after;
            for (QAbstractButton* b : box->buttons()) after.push_back(b->mapToGlobal(QPoint()));
            // The buttons stay, unless the box needs the whole width of the
            // screen; it stays on the screen then.
            const QRect room = box->screen()->availableGeometry();
            if (box->frameGeometry().width() < room.width())
                EXPECT_EQ(after, before);
            else
                EXPECT_GE(box->geometry().left(), room.left());
            // The box may grow but not shrink. In the "exit, shorter" row it keeps its size
            // although the new text needs less room.
            EXPECT_GE(box->width(), size_before.width());
            EXPECT_GE(box->height(), size_before.height());
            looked = true;
        });
        prompts().message(nullptr, Prompts::Icon::Question, c.title, c.first,
                          {QStringLiteral("Yes"), QStringLiteral("Cancel")}, 1, 1);
        // Fails if the timer found no matching box or the checks ended early, so a row cannot pass
        // without having been looked at.
        EXPECT_TRUE(looked);
    }
}

// A progress dialog whose text changes while it is shown (a start's steps, a
// wait whose subject changes) shows all of each text, wrapped, and its cancel
// button stays where it was; a dialog made with a fixed size too.
TEST(Prompts, AProgressDialogReTextedWhileShownShowsAllOfItsText) {
    const QString path = QStringLiteral("/home/user/PelmoraLab/captures/20261217_123516_286.qrf");
    // The first text opens the dialog and the others replace it in turn. "Short." follows a long
    // one to show that the dialog does not shrink, and the last has a long run without blanks.
    const QStringList texts = {
        QStringLiteral("Initializing amplifier..."),
        QStringLiteral("Configuring PelmoraLab for the detected amplifier, then loading its default settings..."),
        QStringLiteral("Short."),
        QStringLiteral("Saving ") + path + QStringLiteral(" and its protocol, then converting it to text"),
        QStringLiteral("Saving ") + QString(40, QLatin1Char('y')) + path,
    };
    const struct {
        const char* name;
        bool cancel;
        QSize fixed;  // invalid: free
    } cases[] = {
        {"with a cancel button", true, QSize()},
        {"without one", false, QSize()},
        {"fixed size, with a cancel button", true, QSize(320, 100)},
        {"fixed size, without one", false, QSize(320, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProgressDialog dialog(texts[0], c.cancel ? QStringLiteral("Cancel") : QString(), 0, 10);
        if (!c.cancel) dialog.setCancelButton(nullptr);
        // A fixed size sets the minimum and the maximum alike, so the dialog can only grow for a
        // longer text if set_progress_text changes those limits.
        if (c.fixed.isValid()) dialog.setFixedSize(c.fixed);
        dialog.show();
        QCoreApplication::processEvents();
        auto* label = dialog.findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        QPushButton* cancel = dialog.findChild<QPushButton*>();
        ASSERT_EQ(cancel != nullptr, c.cancel);
        // Noted once, before the first change, so that small shifts from one text to the next
        // cannot add up unnoticed. The size is noted anew for each text instead.
        const QPoint cancel_at = cancel ? cancel->mapToGlobal(QPoint()) : QPoint();
        for (const QString& text : texts.mid(1)) {
            SCOPED_TRACE(text.toStdString());
            const QSize before = dialog.size();
            set_progress_text(&dialog, text);
            QCoreApplication::processEvents();
            EXPECT_EQ(dialog.labelText(), text);
            // Unlike the message box test, this one makes no exception for the text without
            // blanks: its widest unbreakable part has to fit the label too.
            EXPECT_LE(label->minimumSizeHint().width(), label->width());
            EXPECT_LE(label->heightForWidth(label->width()), label->height());
            EXPECT_TRUE(dialog.rect().contains(label->geometry()));
            EXPECT_GE(dialog.width(), before.width());
            EXPECT_GE(dialog.height(), before.height());
            if (cancel) {
                EXPECT_EQ(cancel->mapToGlobal(QPoint()), cancel_at);
                EXPECT_TRUE(dialog.rect().contains(cancel->geometry()));
            }
        }
    }
}

/*
 * Checks a panel of eight check boxes against its integer mask, in both directions, and the signal
 * sent as boxes change.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSignalSpy>
#include <QTest>

#include "protocols/digital_out_pattern.h"

namespace {

// Looks the box up by object name; an unknown bit gives null.
QCheckBox* box(DigitalOutPattern& p, int bit) {
    return p.findChild<QCheckBox*>(QString("checkBox_DO%1").arg(bit));
}

TEST(DigitalOutPattern, MaskMapsToBoxesAndBack) {
    DigitalOutPattern p;
    EXPECT_EQ(p.getMask(), 0);
    // 0xA5 is 165: bits 0, 2, 5 and 7.
    p.setMask(0xA5);
    for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(box(p, bit)->isChecked(), bool((0xA5 >> bit) & 1)) << bit;
    EXPECT_EQ(p.getMask(), 165);
    p.setMask(0x3FF);  // only the low 8 bits
    EXPECT_EQ(p.getMask(), 0xFF);
    p.setMask(-1);
    EXPECT_EQ(p.getMask(), 0xFF);
}

TEST(DigitalOutPattern, SignalsOncePerChangedBox) {
    DigitalOutPattern p;
    p.setMask(0x05);
    QSignalSpy spy(&p, &DigitalOutPattern::maskChanged);
    p.setMask(0x05);
    EXPECT_EQ(spy.count(), 0);
    p.setMask(0x84);  // DO7 set first, then DO0 cleared
    ASSERT_EQ(spy.count(), 2);
    // Each signal carries the mask as it stands at that moment, so 0x05 passes through 0x85 on its
    // way to 0x84.
    EXPECT_EQ(spy[0][0].toInt(), 0x85);
    EXPECT_EQ(spy[1][0].toInt(), 0x84);
}

TEST(DigitalOutPattern, ClickingABoxReportsTheWholeMask) {
    DigitalOutPattern p;
    p.show();
    QSignalSpy spy(&p, &DigitalOutPattern::maskChanged);
    QTest::mouseClick(box(p, 4), Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toInt(), 16);
}

}  // namespace

// What every IV tile shows, as its last paint drew it.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QStringList>

#include "graphs/qpelmoragraph.h"

// A tile too small for a title names its top and bottom values at its left,
// each with `unit`; every point lies whole inside the tile (img, its last
// paint) and clear of the labels.
inline void expect_iv_tile_readable(const QPelmoraGraph& tile, const QImage& img, const QString& unit) {
    QStringList texts;
    for (const auto& l : tile.gridLabels()) texts << l.text;
    SCOPED_TRACE(texts.join(" | ").toStdString());
    if (tile.title().isEmpty()) {
        int values = 0;
        for (const auto& l : tile.gridLabels())
            values += l.box.left() == 3 && !l.text.contains("..") && l.text.endsWith(unit);
        EXPECT_EQ(values, 2);  // the top and the bottom value, each with its unit
    } else {
        EXPECT_TRUE(tile.title().contains(unit + " vs")) << tile.title().toStdString();
    }
    for (const QRect& p : tile.pointBoxes()) {
        EXPECT_TRUE(img.rect().contains(p)) << p.x() << "," << p.y() << " in " << img.width() << "x" << img.height();
        for (const auto& l : tile.gridLabels())
            EXPECT_FALSE(l.box.intersects(p)) << l.text.toStdString() << " " << p.x() << "," << p.y();
    }
}

// A label that shows each line of its text on one line, elided in the middle
// where the line is wider than the label, and the whole text in its tool
// tip. Its height is its count of lines whatever its width, and it asks for
// no width of its own: a long path chosen neither widens its pane nor moves
// what lies below it.
#pragma once

#include <QLabel>
#include <QPainter>
#include <QStyle>

#include <algorithm>

class LineElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override { return {narrow(), QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {narrow(), QLabel::minimumSizeHint().height()}; }
    bool hasHeightForWidth() const override { return false; }
    int heightForWidth(int) const override { return QLabel::sizeHint().height(); }

    // The lines as drawn at the label's width.
    QStringList shownLines() const {
        QStringList lines = text().split('\n');
        const int w = contentsRect().width() - 2 * margin();
        for (QString& line : lines) line = fontMetrics().elidedText(line, Qt::ElideMiddle, w);
        return lines;
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ToolTip) setToolTip(shownLines() == text().split('\n') ? QString() : text());
        return QLabel::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        const int line = fontMetrics().lineSpacing();
        const QStringList lines = shownLines();
        int y = r.top();
        if (alignment() & Qt::AlignVCenter) y += std::max(0, (r.height() - int(lines.size()) * line) / 2);
        if (alignment() & Qt::AlignBottom) y += std::max(0, r.height() - int(lines.size()) * line);
        for (const QString& shown : lines) {
            style()->drawItemText(&p, QRect(r.left(), y, r.width(), line), int(alignment() & Qt::AlignHorizontal_Mask),
                                  palette(), isEnabled(), shown, foregroundRole());
            y += line;
        }
    }

private:
    // An ellipsis and a few letters of each line.
    int narrow() const {
        return fontMetrics().horizontalAdvance(QStringLiteral("Filename: \u2026")) + 2 * (margin() + frameWidth());
    }
};

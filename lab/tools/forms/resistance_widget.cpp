/*
 * Colours one label by the verdict step_scan::judge gives for a resistance between two limits; the
 * caller supplies both the text and the numbers, so nothing is formatted here.
 */
#include "tools/forms/resistance_widget.h"

#include <QEvent>

#include "tools/step_scan_math.h"
#include "ui_resistance_widget.h"

ResistanceWidget::ResistanceWidget(QWidget* parent) : QWidget(parent), ui(new Ui::ResistanceWidget)
{
    ui->setupUi(this);
    // Room for the widest read-out: a grid of many channels scrolls instead.
    ui->label->setMinimumWidth(
        ui->label->fontMetrics().horizontalAdvance(QString::fromStdString(step_scan::resistanceLine(383, 999e6))) + 8);
}

ResistanceWidget::~ResistanceWidget()
{
    delete ui;
}

// The maximum comes before the minimum here, while judge takes the minimum first; two swapped
// doubles still compile and would only show as wrong colours.
void ResistanceWidget::setResistance(const QString& text, double resistance, double maximum, double minimum)
{
    ui->label->setText(text);
    // A resistance the channel cannot give is no failure: it stays uncoloured.
    switch (step_scan::judge(resistance, minimum, maximum)) {
    case step_scan::Verdict::pass:
        ui->label->setStyleSheet("QLabel { background : rgb(0,255,0)}");
        break;
    case step_scan::Verdict::fail:
        ui->label->setStyleSheet("QLabel { background : rgb(255,0,0) }");
        break;
    case step_scan::Verdict::none:
        ui->label->setStyleSheet("QLabel { background : rgb(255,255,255)}");
        break;
    }
}

QString ResistanceWidget::text() const
{
    return ui->label->text();
}

QString ResistanceWidget::styleSheetText() const
{
    return ui->label->styleSheet();
}

void ResistanceWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        setWindowTitle(QCoreApplication::translate("ResistanceWidget", "Form"));
        // The text was composed by the caller and cannot be translated here, so it is emptied
        // until the next setResistance; the colour stays.
        ui->label->setText(QString());
    }
}

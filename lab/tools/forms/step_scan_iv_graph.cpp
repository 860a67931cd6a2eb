/*
 * Builds the form from its Designer class and translates its texts again when the application's
 * language changes; it draws nothing itself.
 */
#include "tools/forms/step_scan_iv_graph.h"

#include <QEvent>

#include "ui_step_scan_iv_graph.h"

StepScanIVGraph::StepScanIVGraph(QWidget* parent) : QWidget(parent), ui(new Ui::StepScanIVGraph)
{
    ui->setupUi(this);
}

StepScanIVGraph::~StepScanIVGraph()
{
    delete ui;
}

void StepScanIVGraph::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

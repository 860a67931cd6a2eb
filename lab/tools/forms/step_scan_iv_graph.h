// Form with a title over a step-scan graph area and an IV graph area.
#pragma once

#include <QWidget>

namespace Ui {
class StepScanIVGraph;
}

class StepScanIVGraph : public QWidget {
    Q_OBJECT
public:
    explicit StepScanIVGraph(QWidget* parent = nullptr);
    ~StepScanIVGraph() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::StepScanIVGraph* ui;
};

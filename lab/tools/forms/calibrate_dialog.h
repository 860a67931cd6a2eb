// Confirmation of a hardware calibration with its offset and scale choices.
#pragma once

#include <QDialog>

namespace Ui {
class calibrate_dialog;
}

class calibrate_dialog : public QDialog {
    Q_OBJECT
public:
    explicit calibrate_dialog(QWidget* parent);
    ~calibrate_dialog() override;

signals:
    void calibrateDialogSettings(bool calibrate, bool scale);

private slots:
    void on_buttonBox_accepted();

private:
    Ui::calibrate_dialog* ui;
};

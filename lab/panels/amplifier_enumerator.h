// Lists the amplifiers the library finds and opens the chosen one, or pairs
// several chosen ones two by two into one handle, wrapped in an owning
// AmpInterface that the caller takes over with getAmp.
#pragma once

#include <QWidget>
#include <vector>

class AmpInterface;
class ProgramSettings;

namespace Ui {
class AmplifierEnumerator;
}

class AmplifierEnumerator : public QWidget {
    Q_OBJECT
public:
    AmplifierEnumerator(QWidget* parent, ProgramSettings* settings);
    ~AmplifierEnumerator() override;

    // The amplifier of the last "Use Selected Amplifier"; the caller owns it.
    AmpInterface* getAmp();

    Ui::AmplifierEnumerator* form() const { return ui; }

signals:
    void close_me();

public slots:
    void refreshAmpList();

private slots:
    void on_pushButton_Refresh_clicked();
    void on_pushButton_clicked();
    void on_pushButton_Ok_clicked();

private:
    Ui::AmplifierEnumerator* ui;
    AmpInterface* amp = nullptr;
    ProgramSettings* settings;
};

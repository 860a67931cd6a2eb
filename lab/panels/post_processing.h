// The "DSP" panel: automatic zeroing, averaging over repeated runs and the
// library's software filter (none, box, Lanczos, or a high-frequency boost
// kernel built here), re-sent in full on every change.
#pragma once

#include <QWidget>
#include <vector>

class AmpInterface;

namespace Ui {
class PostProcessing;
}

class PostProcessing : public QWidget {
    Q_OBJECT
public:
    explicit PostProcessing(QWidget* parent);
    ~PostProcessing() override;

    // Null unbinds the panel (handle -1).
    void setAmp(AmpInterface* amp);
    int getHandle() const { return handle; }
    Ui::PostProcessing* form() const { return ui; }

    // The "High Freq. Boost" taps for magnitude a, rise speed b, decay speed
    // c and decay strength d, first tap first.
    static std::vector<double> boostKernel(double a, double b, double c, double d);

public slots:
    void toggleAutoZero(bool enable);
    void updateFilter(double fake_arg);
    void updateFilter();
    void selectFilter(int index);
    void toggleAcqClarify(bool toggled);
    void setAcqClarifyWeight(double weight);

protected:
    void changeEvent(QEvent* event) override;

private:
    void copyAveraging();

    Ui::PostProcessing* ui;
    AmpInterface* amp = nullptr;
    int handle = -1;
};

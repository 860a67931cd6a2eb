// Integer spin box of a Bessel filter setting that shows the corner frequency
// in kHz and reads a typed frequency, converting through the amplifier library.
#pragma once

#include <QSpinBox>

class PelmoraBesselSpinBox : public QSpinBox {
public:
    explicit PelmoraBesselSpinBox(QWidget* parent = nullptr);
    ~PelmoraBesselSpinBox() override;

    // Amplifier whose conversion is used; negative: none.
    int handle;

    int valueFromText(const QString& text) const override;
    QString textFromValue(int value) const override;

    // Up (arrow, key, wheel) raises the corner frequency, whichever way the
    // register runs.
    void stepBy(int steps) override;

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    StepEnabled stepEnabled() const override;

private:
    // The corner frequency falls as the register value rises.
    bool frequencyFalls() const;
};

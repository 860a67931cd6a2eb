// Spin box of a high-pass filter setting that shows the corner frequency in
// Hz and reads a typed frequency, converting through the amplifier library.
// Its value stays the setting (0 .. the amplifier's hpf_value_max).
#pragma once

#include <QDoubleSpinBox>

class PelmoraHpfSpinBox : public QDoubleSpinBox {
public:
    explicit PelmoraHpfSpinBox(QWidget* parent = nullptr);

    // Amplifier whose conversion is used; negative: none.
    int handle = -1;

    double valueFromText(const QString& text) const override;
    QString textFromValue(double value) const override;

protected:
    QValidator::State validate(QString& input, int& pos) const override;
};

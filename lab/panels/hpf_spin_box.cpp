/*
 * Turns whole filter settings into corner frequencies for display and typed frequencies back into
 * settings; without a handle it shows N/A and typed text leaves the value alone.
 */
#include "panels/hpf_spin_box.h"

#include <algorithm>
#include <cmath>

#include "pelmora_amp.h"

PelmoraHpfSpinBox::PelmoraHpfSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {
    setDecimals(0);
    setSuffix(QStringLiteral(" Hz"));
}

QString PelmoraHpfSpinBox::textFromValue(double value) const {
    double hz = 0.0;
    if (handle < 0 || !std::isfinite(value) ||
        pelmora_hpf_value2freq(handle, static_cast<int>(std::lround(value)), &hz) != 0 || !std::isfinite(hz))
        return QStringLiteral("N/A");
    return QString::number(hz, 'g', 3);
}

double PelmoraHpfSpinBox::valueFromText(const QString& text) const {
    if (handle < 0) return value();
    QString number = text;
    if (number.endsWith(suffix())) number.chop(suffix().size());
    bool ok = false;
    const double hz = number.trimmed().toDouble(&ok);
    int setting = 0;
    // Text that is no number, a negative frequency or a failed conversion returns the current
    // value, so a bad entry changes nothing. A converted setting is still held to the box's range.
    if (!ok || !std::isfinite(hz) || hz < 0 || pelmora_hpf_freq2value(handle, hz, &setting) != 0) return value();
    return std::clamp(static_cast<double>(setting), minimum(), maximum());
}

QValidator::State PelmoraHpfSpinBox::validate(QString&, int&) const {
    // Frequencies are free text; valueFromText decides what they mean.
    return QValidator::Acceptable;
}

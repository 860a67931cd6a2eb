/*
 * Holds an integer filter setting while the user sees and types a frequency in kHz. textFromValue
 * and valueFromText convert the two ways through the library with the public handle. stepBy and
 * stepEnabled reverse direction when frequencyFalls finds that larger settings mean lower
 * frequencies.
 */
#include "panels/bessel_spin_box.h"

#include <algorithm>
#include <cmath>

#include "pelmora_amp.h"

PelmoraBesselSpinBox::PelmoraBesselSpinBox(QWidget* parent) : QSpinBox(parent), handle(-1) {}

PelmoraBesselSpinBox::~PelmoraBesselSpinBox() = default;

QString PelmoraBesselSpinBox::textFromValue(int value) const {
    if (handle < 0) return QStringLiteral("N/A");
    double kHz = 0.0;
    if (pelmora_bessel_value2freq(handle, value, &kHz) != 0 || !std::isfinite(kHz)) return QStringLiteral("N/A");
    return QString::number(kHz, 'g', 6);
}

int PelmoraBesselSpinBox::valueFromText(const QString& text) const {
    if (handle < 0) return 0;
    QString number = text;
    const QString suffix_text = suffix();
    if (!suffix_text.isEmpty() && number.endsWith(suffix_text)) number.chop(suffix_text.size());
    bool ok = false;
    const double kHz = number.trimmed().toDouble(&ok);
    // No frequency (or none the filter can have) keeps the current setting.
    if (!ok || !std::isfinite(kHz) || kHz <= 0.0) return value();
    int result = 0;
    if (pelmora_bessel_freq2value(handle, kHz, &result) != 0) return value();
    return std::clamp(result, minimum(), maximum());
}

QValidator::State PelmoraBesselSpinBox::validate(QString&, int&) const {
    // Frequencies are free text; valueFromText decides what they mean.
    return QValidator::Acceptable;
}

bool PelmoraBesselSpinBox::frequencyFalls() const {
    // Only the two ends of the range are compared. A failed conversion counts as not falling,
    // which leaves the normal step direction.
    if (handle < 0 || minimum() >= maximum()) return false;
    double low = 0.0, high = 0.0;
    if (pelmora_bessel_value2freq(handle, minimum(), &low) != 0 ||
        pelmora_bessel_value2freq(handle, maximum(), &high) != 0)
        return false;
    return low > high;
}

void PelmoraBesselSpinBox::stepBy(int steps) { QSpinBox::stepBy(frequencyFalls() ? -steps : steps); }

QAbstractSpinBox::StepEnabled PelmoraBesselSpinBox::stepEnabled() const {
    // The base class answers in terms of the setting. At the minimum it normally allows only up,
    // but on a falling scale that is the highest frequency, so only down may stay enabled.
    const StepEnabled enabled = QSpinBox::stepEnabled();
    if (!frequencyFalls()) return enabled;
    StepEnabled swapped = StepNone;
    if (enabled & StepUpEnabled) swapped |= StepDownEnabled;
    if (enabled & StepDownEnabled) swapped |= StepUpEnabled;
    return swapped;
}

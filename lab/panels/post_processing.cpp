/*
 * Sends the zeroing and software filter choices to all channels through the library and writes the
 * averaging settings into the amplifier's acquisition thread. Filter changes end in updateFilter,
 * which rereads the whole form, so the widgets are the only store of the filter's state. A change
 * of filter type passes through selectFilter first, which relabels the coefficient boxes. Until
 * setAmp binds an amplifier the calls carry handle -1; binding one pushes the averaging and filter
 * values shown to it.
 */
#include "panels/post_processing.h"

#include <algorithm>
#include <cmath>

#include "acquisition/amp_interface.h"
#include "pelmora_amp.h"
#include "shell/helpers.h"
#include "ui_post_processing.h"

namespace {

constexpr int all_channels = 0x8000;

// trunc(p) / 2 for a finite p of at least 0; 0 otherwise.
int half_taps(double p) {
    if (!std::isfinite(p) || p < 0.0) return 0;
    // The cap keeps the conversion to int in range. Truncation comes before the halving: 7.9
    // becomes 7, then 3.
    return int(std::min(std::trunc(p), 1e9)) / 2;
}

// The one-lobe Lanczos shape of period p at offset i (not normalised).
double lanczos_shape(double p, int i) {
    const int h = half_taps(p);
    // The centre is returned before the division, where x would be 0. For p below 2 the half width
    // is 0, so the other offsets return 0 as well and p = 0 is never divided by. With p = 6,
    // offset 1 gives x = 1.047 and a result of about 0.68, while offset 3 falls on the zero at x =
    // pi.
    if (i == 0) return 1.0;
    if (std::abs(i) > h) return 0.0;
    const double x = 2.0 * M_PI * std::abs(i) / p;
    const double s = std::sin(x);
    return s * s / (x * x);
}

}  // namespace

PostProcessing::PostProcessing(QWidget* parent) : QWidget(parent), ui(new Ui::PostProcessing) {
    ui->setupUi(this);
    connect(ui->checkBox_AutoZero, &QCheckBox::toggled, this, &PostProcessing::toggleAutoZero);
    connect(ui->comboBox_FilterSelect, &QComboBox::currentIndexChanged, this, &PostProcessing::selectFilter);
    // updateFilter has two overloads, so the one taking a double has to be picked out for the
    // signal.
    for (QDoubleSpinBox* box : {ui->spinBox_FilterCoeffA, ui->spinBox_FilterCoeffB, ui->spinBox_FilterCoeffC,
                                ui->spinBox_FilterCoeffD})
        connect(box, &QDoubleSpinBox::valueChanged, this, qOverload<double>(&PostProcessing::updateFilter));
    // The filter connections are already in place, so filling the controls also runs the slots,
    // here still with handle -1.
    ui->comboBox_FilterSelect->addItems({QStringLiteral("None"), QStringLiteral("Box"), QStringLiteral("Lanczos"),
                                         QStringLiteral("High Freq. Boost")});
    for (QDoubleSpinBox* box : {ui->spinBox_FilterCoeffA, ui->spinBox_FilterCoeffB, ui->spinBox_FilterCoeffC,
                                ui->spinBox_FilterCoeffD})
        box->setValue(3.0);
    ui->comboBox_FilterSelect->setCurrentIndex(1);
    connect(ui->checkBox_AcqClarify, &QCheckBox::toggled, this, &PostProcessing::toggleAcqClarify);
    connect(ui->spinBox_AcqClarify, &QDoubleSpinBox::valueChanged, this, &PostProcessing::setAcqClarifyWeight);
    ui->spinBox_AcqClarify->setValue(0.1);
    selectFilter(1);
}

PostProcessing::~PostProcessing() { delete ui; }

void PostProcessing::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

// Needs a bound amplifier, which the callers check first. The limit loses its fraction: 12.7 in
// the box is passed on as 12, and 0.1 as 0.
void PostProcessing::copyAveraging() {
    AcquireThread* thread = amp->getAcquireThread();
    thread->averaging_enabled = ui->checkBox_AcqClarify->isChecked();
    thread->averaging_limit = std::trunc(ui->spinBox_AcqClarify->value());
}

void PostProcessing::setAmp(AmpInterface* new_amp) {
    amp = new_amp;
    handle = amp ? amp->getHandle() : -1;
    if (amp) copyAveraging();
    // Called even though the index is unchanged, because it ends in updateFilter and so gives the
    // new amplifier the filter shown on the panel.
    selectFilter(ui->comboBox_FilterSelect->currentIndex());
}

void PostProcessing::toggleAutoZero(bool) {
    pelmora_acquire_enable_auto_zero(handle, all_channels, ui->checkBox_AutoZero->isChecked(), 10);
}

void PostProcessing::toggleAcqClarify(bool) {
    if (amp && amp->valid) copyAveraging();
}

void PostProcessing::setAcqClarifyWeight(double) {
    if (amp && amp->valid) copyAveraging();
}

void PostProcessing::selectFilter(int index) {
    struct Coefficient {
        QLabel* label;
        QDoubleSpinBox* box;
    };
    const Coefficient coefficients[4] = {{ui->label_CoeffA, ui->spinBox_FilterCoeffA},
                                         {ui->label_CoeffB, ui->spinBox_FilterCoeffB},
                                         {ui->label_CoeffC, ui->spinBox_FilterCoeffC},
                                         {ui->label_CoeffD, ui->spinBox_FilterCoeffD}};
    static const char* const names[4][4] = {
        {nullptr, nullptr, nullptr, nullptr},
        {"Width:", nullptr, nullptr, nullptr},
        {"Width:", "A:", nullptr, nullptr},
        {"Magnitude:", "Rise Speed:", "Decay Speed:", "Decay Strength:"},
    };
    // Widths and speeds are periods in samples, the decay strength a percentage.
    static const char* const units[4][4] = {
        {"", "", "", ""},
        {" samples", "", "", ""},
        {" samples", "", "", ""},
        {"", " samples", " samples", " %"},
    };
    // An index outside the four filters, such as the -1 of an empty list, leaves labels and boxes
    // as they are.
    if (index >= 0 && index < 4) {
        for (int j = 0; j < 4; ++j) {
            // A null name marks a coefficient the filter doesn't use. Its box is disabled but
            // keeps its value for a filter that needs it.
            const char* name = names[index][j];
            coefficients[j].label->setText(name ? QString::fromLatin1(name) : QStringLiteral("N/A"));
            coefficients[j].box->setEnabled(name != nullptr);
            coefficients[j].box->setSuffix(QString::fromLatin1(units[index][j]));
        }
    }
    updateFilter();
}

void PostProcessing::updateFilter(double) { updateFilter(); }

void PostProcessing::updateFilter() {
    const int index = ui->comboBox_FilterSelect->currentIndex();
    const double a = ui->spinBox_FilterCoeffA->value();
    const double b = ui->spinBox_FilterCoeffB->value();
    const double c = ui->spinBox_FilterCoeffC->value();
    const double d = ui->spinBox_FilterCoeffD->value();
    pelmora_sw_filter_enable(handle, index != 0, all_channels);
    if (index == 1) {
        // The box width is cut to whole samples, 3.7 to 3; the Lanczos call below keeps the
        // fraction of its width and cuts only the second coefficient.
        pelmora_sw_filter_set_box(handle, int(std::trunc(a)), all_channels);
    } else if (index == 2) {
        pelmora_sw_filter_set_lanczos(handle, a, int(std::trunc(b)), all_channels);
    } else if (index == 3) {
        std::vector<double> taps = boostKernel(a, b, c, d);
        pelmora_sw_filter_set(handle, taps.data(), int(taps.size()), all_channels);
    }
}

// Each tap is v times the centred lobe, less u times the same lobe and e times the lopsided shape
// R, both shifted by w samples towards the first tap.
std::vector<double> PostProcessing::boostKernel(double a, double b, double c, double d) {
    const int hb = half_taps(b);
    const int hc = half_taps(c);
    // N_B: the normalised one-lobe kernel of period b by offset from its centre.
    const std::vector<double> nb_taps = lanczos_kernel(b, 1);
    const int nb_half = int(nb_taps.size()) / 2;
    auto nb = [&](long x) {
        if (nb_taps.empty() || x < -nb_half || x > nb_half) return 0.0;
        return nb_taps[std::size_t(x + nb_half)];
    };
    // The weights keep v - u - e = 1 whatever a and d are. With a = 3 and d = 3, g is 0.3, v is
    // 1.3, u is 0.291 and e is 0.009.
    const double g = a / 10.0;
    const double dd = d / 100.0;
    const double v = 1.0 + g;
    const double u = g * (1.0 - dd);
    const double e = g * dd;
    // The shift goes just past the half width of the lobe: b = 6 has a half width of 3 and gives w
    // = 4.
    const long w = long(std::trunc(std::min(b / 2.0 + 1.0, 1e9)));

    // R on offsets -m .. m - 1: the rise shape to the right, the decay to the left.
    const int m = std::max(hb, hc);
    std::vector<double> r(std::size_t(2 * m), 0.0);
    double sum = 0.0;
    // The decay side holds the peak of 1 at offset -1, so the rise side starts at its second
    // value, k + 1. lanczos_shape returns 0 beyond its own half width, which pads the shorter side
    // up to m.
    for (int k = 0; k < m; ++k) {
        r[std::size_t(m + k)] = lanczos_shape(b, k + 1);
        r[std::size_t(m - k - 1)] = lanczos_shape(c, k);
        sum += r[std::size_t(m + k)] + r[std::size_t(m - k - 1)];
    }
    // The sum is 0 only when m is 0, since the decay peak alone adds 1; R is then empty and rr
    // returns 0 everywhere.
    if (sum != 0.0)
        for (double& x : r) x /= sum;
    auto rr = [&](long x) {
        if (x < -m || x >= m) return 0.0;
        return r[std::size_t(x + m)];
    };

    // The taps reach hb + hc offsets to each side of the centre: b = 6 and c = 10 give 3 + 5 = 8,
    // so 17 taps. With both half widths 0 a single tap remains.
    const int k_size = hb + hc + 1;
    std::vector<double> taps;
    taps.reserve(std::size_t(2 * k_size - 1));
    for (long x = -(k_size - 1); x <= k_size - 1; ++x) taps.push_back(v * nb(x) - u * nb(x + w) - e * rr(x + w));
    return taps;
}

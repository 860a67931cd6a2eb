/*
 * Converts between an integer mask and eight check boxes, using the array from boxes() in both
 * directions. Every toggle slot reads all the boxes again and emits the whole mask, so setMask()
 * emits once for each box it changes.
 */
#include "protocols/digital_out_pattern.h"

#include "ui_digital_out_pattern.h"

DigitalOutPattern::DigitalOutPattern(QWidget* parent) : QWidget(parent), ui(new Ui::DigitalOutPattern) {
    ui->setupUi(this);
}

DigitalOutPattern::~DigitalOutPattern() = default;

std::array<QCheckBox*, 8> DigitalOutPattern::boxes() const {
    // The position in this array is the bit number, so the order must stay DO0 to DO7.
    return {ui->checkBox_DO0, ui->checkBox_DO1, ui->checkBox_DO2, ui->checkBox_DO3,
            ui->checkBox_DO4, ui->checkBox_DO5, ui->checkBox_DO6, ui->checkBox_DO7};
}

void DigitalOutPattern::setMask(int mask) {
    const auto b = boxes();
    // Listeners see the masks in between: going from 0 to 0x81 emits 0x80 for DO7, then 0x81 for
    // DO0.
    for (int bit = 7; bit >= 0; --bit) b[bit]->setChecked((mask >> bit) & 1);
}

int DigitalOutPattern::getMask() const {
    int mask = 0;
    const auto b = boxes();
    for (int bit = 0; bit < 8; ++bit)
        if (b[bit]->isChecked()) mask |= 1 << bit;
    return mask;
}

void DigitalOutPattern::on_checkBox_DO0_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO1_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO2_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO3_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO4_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO5_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO6_toggled(bool) { emit maskChanged(getMask()); }
void DigitalOutPattern::on_checkBox_DO7_toggled(bool) { emit maskChanged(getMask()); }

/*
 * Shows the first holding level in millivolts, a thousand times the protocol's number, and the
 * digital output mask. Loading remembers the level beside the value the box made of it, so that
 * storing can tell an untouched box from an edited one. Once an amplifier is set, the box value
 * alone counts.
 */
#include "protocols/amp_properties.h"
#include "protocols/protocol.h"
#include "protocols/protocol_pages.h"
#include "ui_protocol_outputs.h"

namespace {
// Without an amplifier the box spans far beyond any stimulus output.
constexpr double unbound_millivolts = 1e6;
}

ProtocolOutputs::ProtocolOutputs(QWidget* parent) : QWidget(parent), ui(new Ui::ProtocolOutputs) {
    ui->setupUi(this);
    ui->doubleSpinBox_Cmd0_Holding->setRange(-unbound_millivolts, unbound_millivolts);
}

ProtocolOutputs::~ProtocolOutputs() = default;

void ProtocolOutputs::setAmp(const AmpProperties* amp) {
    if (!amp) return;
    has_amp = true;
    ui->doubleSpinBox_Cmd0_Holding->setRange(amp->props.stimulus_value_min * 1000,
                                             amp->props.stimulus_value_max * 1000);
    ui->doubleSpinBox_Cmd0_Holding->setSingleStep(1);
}

void ProtocolOutputs::loadProtocol(const Protocol* p) {
    if (!p) return;
    if (!p->holding_voltage.empty()) {
        ui->doubleSpinBox_Cmd0_Holding->setValue(p->holding_voltage.front() * 1000);
        loaded_holding = p->holding_voltage.front();
        // Read back after setValue, because the box clamps to its range and rounds to its
        // decimals.
        loaded_box_value = ui->doubleSpinBox_Cmd0_Holding->value();
        holding_loaded = true;
    }
    ui->widget_DigitalOuts->setMask(static_cast<int>(p->digital_out));
}

void ProtocolOutputs::storeProtocol(Protocol* p) const {
    if (!p) return;
    // front() needs an element, so an empty list gains one level; later levels are left alone.
    if (p->holding_voltage.empty()) p->holding_voltage.push_back(0.0);
    const double shown = ui->doubleSpinBox_Cmd0_Holding->value();
    if (!has_amp && holding_loaded && shown == loaded_box_value)
        p->holding_voltage.front() = loaded_holding;
    else
        p->holding_voltage.front() = shown / 1000;
    p->digital_out = static_cast<std::uint32_t>(ui->widget_DigitalOuts->getMask());
}

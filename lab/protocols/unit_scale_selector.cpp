/*
 * Hosts the unit scale form, building its widgets on construction.
 */
#include "protocols/protocol_selector.h"
#include "ui_unit_scale_selector.h"

UnitScaleSelector::UnitScaleSelector(QWidget* parent) : QWidget(parent), ui(new Ui::UnitScaleSelector) {
    ui->setupUi(this);
}

UnitScaleSelector::~UnitScaleSelector() = default;

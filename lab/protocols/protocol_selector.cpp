/*
 * Only builds the chooser's form; the unique pointer frees it again.
 */
#include "protocols/protocol_selector.h"

#include "ui_protocol_selector.h"

ProtocolSelector::ProtocolSelector(QWidget* parent) : QWidget(parent), ui(new Ui::ProtocolSelector) {
    ui->setupUi(this);
}

ProtocolSelector::~ProtocolSelector() = default;

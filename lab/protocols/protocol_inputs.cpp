/*
 * Copies a protocol's channel list and its all-or-subset choice into the page's widgets and back.
 * The widgets are the only store in between, so saving takes whatever they show at that moment.
 */
#include "protocols/protocol_pages.h"

#include "protocols/protocol.h"
#include "shell/helpers.h"
#include "ui_protocol_inputs.h"

ProtocolInputs::ProtocolInputs(QWidget* parent) : QWidget(parent), ui(new Ui::ProtocolInputs) { ui->setupUi(this); }

ProtocolInputs::~ProtocolInputs() = default;

void ProtocolInputs::loadProtocol(const Protocol* p) {
    if (!p) return;
    ui->lineEdit_Channels->setText(QString::fromStdString(format_channel_list(p->channels_to_acquire)));
    ui->radioButton_AcquireAllChannels->setChecked(p->acquire_from_all_channels);
    ui->radioButton_AcquireSubsetChannels->setChecked(!p->acquire_from_all_channels);
}

void ProtocolInputs::storeProtocol(Protocol* p) const {
    if (!p) return;
    const QString text = ui->lineEdit_Channels->text();
    // An empty box means an empty list and never reaches the parser.
    if (text.isEmpty())
        p->channels_to_acquire.clear();
    else
        p->channels_to_acquire = parse_channel_list(text, 0);
    p->acquire_from_all_channels = ui->radioButton_AcquireAllChannels->isChecked();
}

#include "moc_protocol_pages.cpp"

/*
 * Shows the trigger choices of a trial and copies the trigger source between the protocol and its
 * combo box. The source is stored as the box's index, and a null protocol is ignored both ways.
 */
#include <QCoreApplication>
#include <QEvent>

#include "protocols/protocol.h"
#include "protocols/protocol_pages.h"
#include "ui_triggers.h"

Triggers::Triggers(QWidget* parent) : QWidget(parent), ui(new Ui::Triggers) { ui->setupUi(this); }

Triggers::~Triggers() = default;

void Triggers::loadProtocol(const Protocol* p) {
    if (p) ui->comboBox_TriggerSource->setCurrentIndex(p->trigger_source);
}

void Triggers::storeProtocol(Protocol* p) const {
    if (p) p->trigger_source = ui->comboBox_TriggerSource->currentIndex();
}

void Triggers::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // The context name must match the one in the translation files, or the texts stay
        // untranslated.
        const auto tr = [](const char* text) { return QCoreApplication::translate("Triggers", text); };
        setWindowTitle(tr("Form"));
        ui->label->setText(tr("Start trial with:"));
        ui->label_2->setText(tr("Trigger source:"));
        ui->comboBox->clear();
        ui->comboBox->addItem(tr("Immediate"));
        ui->comboBox_TriggerSource->clear();
        // The order of the entries is part of the data, because trigger_source holds their index:
        // 1 is the rising edge.
        ui->comboBox_TriggerSource->addItems({tr("Internal Timer"), tr("External Trigger - Rising Edge"),
                                              tr("External Trigger - Falling Edge")});
    }
}

/*
 * Shows the key dialog and opens its sub-dialogs one at a time, each in a modal PelmoraDialog. The
 * slots are not connected by hand: setupUi connects them by their names, on_, the object's name
 * and the signal, so renaming a button in a form or a slot here breaks the link without a compile
 * error. Closing runs the other way, as each form just emits close_me.
 */
#include "shell/sequencing_keys.h"

#include "shell/frames.h"
#include "ui_sequencing_keys.h"
#include "ui_sequencing_keys_add.h"
#include "ui_sequencing_keys_options.h"
#include "ui_sequencing_keys_properties.h"

SequencingKeys::SequencingKeys(QWidget* parent)
    : QWidget(parent), ui(new Ui::SequencingKeys), title(QStringLiteral("Sequencing Keys")) {
    ui->setupUi(this);
    // These four start disabled. A disabled button emits no click, so the Properties slot does not
    // run from it in this state.
    ui->pushButton_Remove->setEnabled(false);
    ui->pushButton_Copy->setEnabled(false);
    ui->pushButton_Properties->setEnabled(false);
    ui->pushButton_Verify->setEnabled(false);
}

// Frees only the form's object of pointers; the widgets it points to are children of this one and
// go with it.
SequencingKeys::~SequencingKeys() { delete ui; }

void SequencingKeys::on_pushButton_Close_clicked() { emit close_me(); }

void SequencingKeys::showSubDialog(QWidget* widget) {
    PelmoraDialog dialog(this);
    dialog.setWidget(widget, false);
    // Blocks until the sub-dialog ends, so the dialog can live on the stack.
    dialog.exec();
}

void SequencingKeys::on_pushButton_Add_clicked() { showSubDialog(new SequencingKeysAdd(nullptr)); }

void SequencingKeys::on_pushButton_Properties_clicked() { showSubDialog(new SequencingKeysProperties(nullptr)); }

void SequencingKeys::on_pushButton_Options_clicked() { showSubDialog(new SequencingKeysOptions(nullptr)); }

SequencingKeysAdd::SequencingKeysAdd(QWidget* parent)
    : QWidget(parent), ui(new Ui::SequencingKeysAdd), title(QStringLiteral("Sequencing Keys - Add")) {
    ui->setupUi(this);
}

SequencingKeysAdd::~SequencingKeysAdd() { delete ui; }

void SequencingKeysAdd::on_pushButton_2_clicked() { emit close_me(); }

SequencingKeysProperties::SequencingKeysProperties(QWidget* parent)
    : QWidget(parent), ui(new Ui::SequencingKeysProperties), title(QStringLiteral("Sequencing Keys - Properties")) {
    ui->setupUi(this);
}

SequencingKeysProperties::~SequencingKeysProperties() { delete ui; }

// The double underscore belongs to the button's object name and is needed for the connection.
void SequencingKeysProperties::on_pushButton__Cancel_clicked() { emit close_me(); }

SequencingKeysOptions::SequencingKeysOptions(QWidget* parent)
    : QWidget(parent), ui(new Ui::SequencingKeysOptions), title(QStringLiteral("Sequencing Keys - Options")) {
    ui->setupUi(this);
}

SequencingKeysOptions::~SequencingKeysOptions() { delete ui; }

void SequencingKeysOptions::on_pushButton_2_clicked() { emit close_me(); }

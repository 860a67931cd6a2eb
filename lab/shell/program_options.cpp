#include "shell/program_options.h"

#include <QCloseEvent>

#include "shell/program_settings.h"
#include "ui_program_options.h"

program_options::program_options(QWidget* parent, ProgramSettings* settings_in)
    : QDialog(parent), ui(new Ui::program_options), settings(settings_in) {
    ui->setupUi(this);
    // A stored value outside the choices shows as "Always Prompt", which is
    // how the main window treats it, instead of leaving no entry selected.
    const int value = settings->getPromptOnExit();
    ui->comboBox->setCurrentIndex(value >= 0 && value <= 2 ? value : 2);
}

program_options::~program_options() { delete ui; }

void program_options::on_comboBox_currentIndexChanged(int index) {
    if (index >= 0) settings->setPromptOnExit(index);
}

void program_options::on_pushButton_Ok_clicked() {
    settings->save();
    emit close_me();
}

void program_options::closeEvent(QCloseEvent* event) {
    settings->save();
    event->accept();
}

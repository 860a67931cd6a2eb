/*
 * Each panel's constructor builds the generated form onto the panel, and its destructor deletes
 * only the form object: the controls are the panel's children and go with it.
 */
#include "lab_book/experiment_panels.h"

#include "ui_experiment.h"
#include "ui_experimentlog.h"
#include "ui_experimentmemos.h"

Experiment::Experiment(QWidget* parent) : QWidget(parent), ui(new Ui::Experiment) { ui->setupUi(this); }
Experiment::~Experiment() { delete ui; }

ExperimentLog::ExperimentLog(QWidget* parent) : QWidget(parent), ui(new Ui::ExperimentLog) { ui->setupUi(this); }
ExperimentLog::~ExperimentLog() { delete ui; }

ExperimentMemos::ExperimentMemos(QWidget* parent) : QWidget(parent), ui(new Ui::ExperimentMemos) { ui->setupUi(this); }
ExperimentMemos::~ExperimentMemos() { delete ui; }

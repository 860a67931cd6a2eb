// The experiment, log and memo panels of the older docked main window: forms
// only, whose controls show but do nothing.
#pragma once

#include <QWidget>

namespace Ui {
class Experiment;
class ExperimentLog;
class ExperimentMemos;
}  // namespace Ui

class Experiment : public QWidget {
    Q_OBJECT
public:
    explicit Experiment(QWidget* parent);
    ~Experiment() override;

private:
    Ui::Experiment* ui;
};

class ExperimentLog : public QWidget {
    Q_OBJECT
public:
    explicit ExperimentLog(QWidget* parent);
    ~ExperimentLog() override;

private:
    Ui::ExperimentLog* ui;
};

class ExperimentMemos : public QWidget {
    Q_OBJECT
public:
    explicit ExperimentMemos(QWidget* parent);
    ~ExperimentMemos() override;

private:
    Ui::ExperimentMemos* ui;
};

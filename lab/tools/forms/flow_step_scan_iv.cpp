#include "tools/forms/flow_step_scan_iv.h"

#include <QEvent>

#include "acquisition/amp_interface.h"
#include "tools/forms/step_scan_left.h"
#include "tools/forms/step_scan_right.h"
#include "ui_flow_step_scan_iv.h"

FlowStepScanIV::FlowStepScanIV(QWidget* parent, ProgramSettings* settings_in, AmpInterface* amp_in)
    : QWidget(parent), ui(new Ui::FlowStepScanIV), settings(settings_in), amp(amp_in)
{
    ui->setupUi(this);
    ui->label_Minor->setText(tr("Step 1: Amplifier Setup"));
    right = new StepScanRight(this, settings, amp);
    left = new StepScanLeft(this, settings, amp, right);
    // The panes take the room the splitter gives them: what their pages hold
    // (a channel's widgets on the widest board) never widens or lengthens the
    // window, which keeps its size, its buttons in place and both panes inside.
    left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    right->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    ui->verticalLayout_Left->addWidget(left);
    ui->verticalLayout_Right->addWidget(right);

    connect(left, &StepScanLeft::stateInfo, this, &FlowStepScanIV::updateStateInfo);
    connect(left, &StepScanLeft::stateInfo, right, &StepScanRight::updateStateInfo);
    connect(left, &StepScanLeft::setGraphSize, right, &StepScanRight::updateGraphSize);

    if (!amp || !amp->valid) {
        // Nothing to step through without an amplifier.
        ui->pushButton_Back->setEnabled(false);
        ui->pushButton_Continue->setEnabled(false);
        return;
    }
    connect(amp->getAcquireThread(), &AcquireThread::samplePeriodChanged, left, &StepScanLeft::samplePeriodChanged);
    connect(left, &StepScanLeft::enableContinueButton, this, &FlowStepScanIV::enableContinueButton);
    connect(right, &StepScanRight::setFilename, left, &StepScanLeft::setFilename);
    connect(right, &StepScanRight::enableContinueButton, this, &FlowStepScanIV::enableContinueButton);
    ui->splitter->setSizes({300, 900});
}

FlowStepScanIV::~FlowStepScanIV()
{
    // The left pane stops and joins the acquisition before the handle goes.
    delete left;
    left = nullptr;
    if (amp) {
        pelmora_finalize(amp->getHandle());
        // The handle is closed: the interface must not close it (or a later
        // amplifier given the same number) again, nor write a state file.
        amp->owns_handle = false;
    }
    delete ui;
}

void FlowStepScanIV::updateStateInfo(bool back, bool next, QString title, int)
{
    ui->pushButton_Back->setEnabled(back);
    ui->pushButton_Continue->setEnabled(next);
    ui->label_Minor->setText(title);
}

void FlowStepScanIV::enableContinueButton(bool button_state)
{
    ui->pushButton_Continue->setEnabled(button_state);
}

void FlowStepScanIV::on_pushButton_Back_clicked()
{
    if (left)
        left->goBack();
}

void FlowStepScanIV::on_pushButton_Continue_clicked()
{
    if (left)
        left->goNext();
}

void FlowStepScanIV::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

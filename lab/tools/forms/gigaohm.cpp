#include "tools/forms/gigaohm.h"

#include <iostream>
#include <vector>

#include "acquisition/amp_interface.h"
#include "tools/step_scan_math.h"
#include "ui_gigaohm.h"

gigaohm::gigaohm(QWidget* parent, ProgramSettings* settings_in)
    : QWidget(parent), ui(new Ui::gigaohm), settings(settings_in)
{
    ui->setupUi(this);
}

gigaohm::~gigaohm()
{
    delete ui;
}

void gigaohm::programTestPulse()
{
    if (!amp)
        return;
    const auto segments = seal_test::testPulse();
    pelmora_stimulus_set_hold(amp->getHandle(), 0.0, 0);
    pelmora_stimulus_set_ex(amp->getHandle(), segments.data(), static_cast<int>(segments.size()), 1, 1, 0);
}

void gigaohm::on_pushButton_Start_clicked()
{
    if (!amp)
        return;
    ui->pushButton_Start->setEnabled(false);
    programTestPulse();
    AcquireThread* thread = amp->getAcquireThread();
    thread->setStop(true);
    thread->wait();
    thread->start(QThread::InheritPriority);

    const int handle = amp->getHandle();
    const seal_test::Positions pos = seal_test::positions(amp->hw_props.sample_period_min);
    std::vector<short> buffer(static_cast<std::size_t>(pos.n));
    unsigned count = 0;
    unsigned long long first_timestamp = 0;
    bool last_flag = false;
    if (pos.n > 0 &&
        pelmora_acquire_read_i(handle, 0, pos.n, buffer.data(), &count, &first_timestamp, &last_flag) != 0)
        count = 0;
    double scale = 0;
    pelmora_acquire_i2d_scale(handle, 0, &scale);

    const double baseline = seal_test::blockMean(buffer, count, pos.i0);
    const double pulse = seal_test::blockMean(buffer, count, pos.i1);
    std::cout << "baseline: " << baseline << "\n"
              << "pulse   : " << pulse << "\n"
              << "scale   : " << scale << "\n";
    ui->label_Baseline->setText(QString::number(baseline, 'g', 6));
    ui->label_Step->setText(QString::number(pulse, 'g', 6));
    ui->label_Resistance->setText(QString::number(pulse - baseline, 'g', 6) + "  " + QString::number(pos.n));
    ui->label_6->setText(QString::number(pos.i0) + "  " + QString::number(pos.i1));
    ui->pushButton_Start->setEnabled(true);
}

void gigaohm::on_pushButton_Stop_clicked()
{
    if (!amp)
        return;
    amp->getAcquireThread()->setStop(true);
    amp->getAcquireThread()->wait();
}

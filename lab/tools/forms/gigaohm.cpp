#include "tools/forms/gigaohm.h"

#include <iostream>
#include <vector>

#include "acquisition/amp_interface.h"
#include "shell/prompts.h"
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
    // The window reads the pulse itself while the acquisition thread is
    // stopped: a running thread would take channel 0's samples from the read
    // (and its protocol would replace the test pulse).
    AcquireThread* thread = amp->getAcquireThread();
    thread->setStop(true);
    thread->wait();
    programTestPulse();

    const int handle = amp->getHandle();
    const seal_test::Positions pos = seal_test::positions(amp->hw_props.sample_period_min);
    std::vector<short> buffer(static_cast<std::size_t>(pos.n));
    unsigned count = 0;
    if (pos.n > 0 && pelmora_acquire_start(handle, 1, false, true, false, false) == PELMORA_ERR_OK) {
        // One episode of the pulse; the read waits for its samples.
        bool last_flag = false;
        while (count < buffer.size() && !last_flag) {
            unsigned got = 0;
            unsigned long long first_timestamp = 0;
            if (pelmora_acquire_read_i(handle, 0, pos.n - static_cast<int>(count), buffer.data() + count, &got,
                                       &first_timestamp, &last_flag) != PELMORA_ERR_OK)
                break;
            count += got;
        }
        pelmora_acquire_stop(handle);
    }
    double scale = 0;
    pelmora_acquire_i2d_scale(handle, 0, &scale);

    const double baseline = seal_test::blockMean(buffer, count, pos.i0, pos.length);
    const double pulse = seal_test::blockMean(buffer, count, pos.i1, pos.length);
    std::cout << "baseline: " << baseline << "\n"
              << "pulse   : " << pulse << "\n"
              << "scale   : " << scale << "\n";
    ui->label_Baseline->setText(QString::number(baseline, 'g', 6));
    ui->label_Step->setText(QString::number(pulse, 'g', 6));
    ui->label_Resistance->setText(QString::number(pulse - baseline, 'g', 6) + "  " + QString::number(pos.n));
    ui->label_6->setText(QString::number(pos.i0) + "  " + QString::number(pos.i1));

    // The thread goes on with the main window's protocol, which programs its
    // own holding levels again; without one the amplifier stays at the test's.
    thread->start(QThread::InheritPriority);
    if (!thread->protocol_pending)
        prompts().message(this, Prompts::Icon::Information, "Debug GOhm",
                          "The test pulse set the holding level of stimulus 1 to 0 mV.", {"Ok"}, 0, 0);
    ui->pushButton_Start->setEnabled(true);
}

void gigaohm::on_pushButton_Stop_clicked()
{
    if (!amp)
        return;
    amp->getAcquireThread()->setStop(true);
    amp->getAcquireThread()->wait();
}

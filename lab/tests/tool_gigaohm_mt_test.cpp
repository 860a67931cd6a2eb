#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <cmath>

#include "acq_test_support.h"
#include "lab_test_support.h"
#include "model_cell.h"
#include "shell/program_settings.h"
#include "tools/forms/gigaohm.h"
#include "tools/step_scan_math.h"
#include "ui_gigaohm.h"

TEST(SealTest, StartWithoutInterfaceDoesNothing)
{
    gigaohm window(nullptr, nullptr);
    window.ui->pushButton_Start->click();
    window.ui->pushButton_Stop->click();
    EXPECT_EQ(window.ui->label_6->text(), "Resistance:");
    EXPECT_EQ(window.ui->label_Baseline->text(), "0");
}

TEST(SealTest, StartReadsSimulatedAmplifierAndStopJoins)
{
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    AmpInterface amp(open_first_amplifier(), &settings, true);
    ASSERT_TRUE(amp.valid);
    // Channel 0 measures its cell.
    ASSERT_EQ(pelmora_chan_set_source(amp.getHandle(), 0, 1), 0);
    gigaohm window(nullptr, &settings);
    window.setAmp(&amp);
    window.ui->pushButton_Start->click();
    const auto pos = seal_test::positions(amp.hw_props.sample_period_min);
    EXPECT_EQ(window.ui->label_6->text(), QString("%1  %2").arg(pos.i0).arg(pos.i1));
    EXPECT_TRUE(window.ui->label_Resistance->text().endsWith("  " + QString::number(pos.n)));
    EXPECT_TRUE(window.ui->pushButton_Start->isEnabled());
    // The means are the flat and the step response of channel 0's cell, in
    // raw counts: the acquisition thread takes none of the window's samples.
    bool ok_base = false, ok_step = false;
    const double base = window.ui->label_Baseline->text().toDouble(&ok_base);
    const double step = window.ui->label_Step->text().toDouble(&ok_step);
    ASSERT_TRUE(ok_base && ok_step) << window.ui->label_Baseline->text().toStdString();
    double scale = 0;
    ASSERT_EQ(pelmora_acquire_i2d_scale(amp.getHandle(), 0, &scale), 0);
    const auto cell = pelmora::sim::defaultCellParams(0);
    const double expected = 0.1 * (1 / cell.seal + 1 / (cell.rs + cell.rm)) / scale;
    EXPECT_NEAR(step - base, expected, 0.05 * std::fabs(expected));
    // Without a protocol to restore it, the user hears of the 0 V hold.
    ASSERT_FALSE(prompts.shown.empty());
    EXPECT_EQ(prompts.shown.back().title, "Debug GOhm");
    window.ui->pushButton_Stop->click();
    EXPECT_FALSE(amp.getAcquireThread()->isRunning());
}

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "acq_test_support.h"
#include "lab_test_support.h"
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
    gigaohm window(nullptr, &settings);
    window.setAmp(&amp);
    window.ui->pushButton_Start->click();
    const auto pos = seal_test::positions(amp.hw_props.sample_period_min);
    EXPECT_EQ(window.ui->label_6->text(), QString("%1  %2").arg(pos.i0).arg(pos.i1));
    EXPECT_TRUE(window.ui->label_Resistance->text().endsWith("  " + QString::number(pos.n)));
    EXPECT_TRUE(window.ui->pushButton_Start->isEnabled());
    window.ui->pushButton_Stop->click();
    EXPECT_FALSE(amp.getAcquireThread()->isRunning());
}

// Eight check boxes editing an 8-bit digital-output mask (DO0 is bit 0).
#pragma once

#include <QWidget>
#include <array>
#include <memory>

class QCheckBox;
namespace Ui {
class DigitalOutPattern;
}

class DigitalOutPattern : public QWidget {
    Q_OBJECT
public:
    explicit DigitalOutPattern(QWidget* parent = nullptr);
    ~DigitalOutPattern() override;

    // Sets each box to its bit, DO7 first; only the low 8 bits count.
    void setMask(int mask);
    int getMask() const;

signals:
    void maskChanged(int mask);

private slots:
    void on_checkBox_DO0_toggled(bool);
    void on_checkBox_DO1_toggled(bool);
    void on_checkBox_DO2_toggled(bool);
    void on_checkBox_DO3_toggled(bool);
    void on_checkBox_DO4_toggled(bool);
    void on_checkBox_DO5_toggled(bool);
    void on_checkBox_DO6_toggled(bool);
    void on_checkBox_DO7_toggled(bool);

private:
    std::array<QCheckBox*, 8> boxes() const;
    std::unique_ptr<Ui::DigitalOutPattern> ui;
};

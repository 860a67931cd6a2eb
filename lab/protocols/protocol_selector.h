// Two form-only panels: a protocol chooser with Save, Save As and Import
// buttons, and an empty unit scale selector.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class ProtocolSelector;
class UnitScaleSelector;
}  // namespace Ui

class ProtocolSelector : public QWidget {
    Q_OBJECT
public:
    explicit ProtocolSelector(QWidget* parent = nullptr);
    ~ProtocolSelector() override;

private:
    std::unique_ptr<Ui::ProtocolSelector> ui;
};

class UnitScaleSelector : public QWidget {
    Q_OBJECT
public:
    explicit UnitScaleSelector(QWidget* parent = nullptr);
    ~UnitScaleSelector() override;

private:
    std::unique_ptr<Ui::UnitScaleSelector> ui;
};

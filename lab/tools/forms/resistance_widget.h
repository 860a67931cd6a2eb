// Read-out of one channel's resistance, green within its limits, red outside.
#pragma once

#include <QWidget>

namespace Ui {
class ResistanceWidget;
}

class ResistanceWidget : public QWidget {
    Q_OBJECT
public:
    explicit ResistanceWidget(QWidget* parent);
    ~ResistanceWidget() override;

    void setResistance(const QString& text, double resistance, double maximum, double minimum);
    QString text() const;
    QString styleSheetText() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::ResistanceWidget* ui;
};

// A modal "Results" dialog showing a block of text in a read-only browser
// with a fixed-pitch font and an Ok button.
#pragma once

#include <QDialog>

namespace Ui {
class TextDialog;
}

class TextDialog : public QDialog {
    Q_OBJECT
public:
    explicit TextDialog(QWidget* parent);
    ~TextDialog() override;

    // Plain text stays plain; text that looks like markup is shown as rich text.
    void setText(const QString& text);
    Ui::TextDialog* form() const { return ui; }

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::TextDialog* ui;
};

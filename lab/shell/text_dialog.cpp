/*
 * Sets up the generated form once, passes text on to its browser, and renews the form's own texts
 * when the application language changes.
 */
#include "shell/text_dialog.h"

#include <QEvent>
#include <QFont>

#include "ui_text_dialog.h"

TextDialog::TextDialog(QWidget* parent) : QDialog(parent), ui(new Ui::TextDialog) {
    ui->setupUi(this);
    // Where "Courier New" is missing, the substitute still has a fixed pitch.
    QFont font = ui->textBrowser->font();
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    ui->textBrowser->setFont(font);
}

// The form description is not a QObject child, so Qt does not delete it.
TextDialog::~TextDialog() { delete ui; }

void TextDialog::setText(const QString& text) { ui->textBrowser->setText(text); }

void TextDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

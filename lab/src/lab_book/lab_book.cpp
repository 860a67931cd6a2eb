/*
 * Keeps the journal's text and the format new text is typed in. Every font control leads to
 * checkAllFont, which applies the state of all of them to the editor. Program entries take another
 * path: writeLabBook tests them against the write and vital flags, which setLabBookOptions
 * replaces together, and inserts those that pass.
 */
#include "lab_book/lab_book.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QScrollBar>

#include "ui_labbook.h"

namespace {
// The 0-99 weights 50 (normal) and 70 (the bold button, lighter than bold's
// 75) on Qt's 1-1000 scale.
constexpr int normal_weight = QFont::Normal;
constexpr int button_bold_weight = 658;
}  // namespace

LabBook::LabBook(QWidget* parent, ProgramSettings* settings) : QWidget(parent), ui(new Ui::LabBook), settings(settings) {
    ui->setupUi(this);
    ui->frame_Fonts->hide();
    ui->fontComboBox->setEditable(false);
    connect(ui->fontComboBox, &QFontComboBox::currentFontChanged, ui->textEdit, &QTextEdit::setCurrentFont);
    // Connected after the editor's own slot, so it runs second and puts the buttons' weight, slant
    // and underline back on the new font.
    connect(ui->fontComboBox, &QFontComboBox::currentFontChanged, this, &LabBook::checkAllFont);
    for (const char* size : {"8", "9", "10", "11", "12", "14", "16", "18", "20", "22", "24", "26", "28", "36", "48", "72"})
        ui->comboBox_FontSize->addItem(QString::fromLatin1(size));
    vital_state = false;
    write_state = true;
    tod_state = true;
}

LabBook::~LabBook() { delete ui; }

void LabBook::checkAllFont() {
    // The family goes first because setCurrentFont replaces the whole font, weight and slant
    // included; the calls below then set those again.
    ui->textEdit->setCurrentFont(ui->fontComboBox->currentFont());
    ui->textEdit->setFontWeight(ui->pushButton_Bold->isChecked() ? button_bold_weight : normal_weight);
    ui->textEdit->setFontItalic(ui->pushButton_Italic->isChecked());
    ui->textEdit->setFontUnderline(ui->pushButton_Underline->isChecked());
    bool ok = false;
    const double size = ui->comboBox_FontSize->currentText().toDouble(&ok);
    // Text that is no positive number, such as a field emptied while typing, leaves the size as it
    // was.
    if (ok && size > 0)
        ui->textEdit->setFontPointSize(size);
    ui->textEdit->setFocus(Qt::OtherFocusReason);
}

void LabBook::writeLabBook(QString new_text, LogMessageType lmt_new) {
    QMutexLocker guard(&mutex);
    if (!write_state)
        return;
    // Reached only while writing is on, so write_state off also holds back vital entries.
    if (vital_state && lmt_new != LMT_VITAL)
        return;
    if (tod_state)
        ui->textEdit->insertPlainText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) +
                                      QStringLiteral(" "));
    ui->textEdit->insertPlainText(new_text + QStringLiteral("\n"));
    QScrollBar* bar = ui->textEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LabBook::setLabBookOptions(bool write_state_new, bool vital_state_new, bool tod_state_new) {
    write_state = write_state_new;
    vital_state = vital_state_new;
    tod_state = tod_state_new;
}

// setupUi connects these slots by name, on_object_signal; renaming a slot or its control loses the
// connection without a compile error.
void LabBook::on_comboBox_FontSize_editTextChanged(QString) { checkAllFont(); }
void LabBook::on_comboBox_FontSize_currentIndexChanged(int) { checkAllFont(); }
void LabBook::on_pushButton_Underline_toggled(bool) { checkAllFont(); }
void LabBook::on_pushButton_Italic_toggled(bool) { checkAllFont(); }
void LabBook::on_pushButton_Bold_toggled(bool) { checkAllFont(); }

void LabBook::closeEvent(QCloseEvent* event) { event->ignore(); }

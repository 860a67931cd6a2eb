/*
 * Ties one conversion job to its row on the page: the converter's signals arrive in updateProgress
 * and receiveError, which keep the status and error texts that refreshLabel joins and colours. The
 * completed flag closes a job once, through a finished report or through Cancel, and workCompleted
 * follows it. The row owns the thread, so stopping and waiting come before the delete.
 */
#include "file_conversion/file_converter_queue_element_widget.h"

#include <QEvent>

#include "file_conversion/file_converter_queue_element.h"
#include "ui_fileconverterqueueelement.h"

FileConverterQueueElement::FileConverterQueueElement(QWidget* parent, PelmoraThread* thread, std::string name)
    : QWidget(parent), ui(new Ui::FileConverterQueueElement), thread(thread), name(std::move(name)), status("Waiting...") {
    ui->setupUi(this);
    connect(thread, &PelmoraThread::updateProgress, this, &FileConverterQueueElement::updateProgress);
    connect(thread, &PelmoraThread::reportError, this, &FileConverterQueueElement::receiveError);
    refreshLabel();
}

FileConverterQueueElement::~FileConverterQueueElement() {
    delete ui;
    ui = nullptr;
    thread->setStop(true);
    thread->wait();
    delete thread;
}

void FileConverterQueueElement::start() {
    // A finished thread would run its job again if started twice.
    if (started)
        return;
    started = true;
    thread->start(QThread::InheritPriority);
}

void FileConverterQueueElement::setPause(bool flag) { thread->setPause(flag); }

void FileConverterQueueElement::updateProgress(unsigned long long current, unsigned long long total, bool finished) {
    if (completed)
        return;
    // The bar counts in hundredths of a percent, because sample totals can exceed the int range it
    // takes: 250 of 1000 gives 2500.
    ui->progressBar->setRange(0, 10000);
    // current × 10000 without overflow for totals beyond 2^50.
    const unsigned long long value =
        total == 0 ? (finished ? 10000u : 0u)
                   : static_cast<unsigned long long>((static_cast<unsigned __int128>(current) * 10000u) / total);
    ui->progressBar->setValue(static_cast<int>(std::min<unsigned long long>(value, 10000)));
    std::string next = std::to_string(current) + "/" + std::to_string(total) + "; ";
    if (finished) {
        // A run that ends short of its total leaves an error text, so refreshLabel paints the row
        // red although completed is set.
        if (current != total)
            errorText += "\nIncomplete!";
        else
            next += "Complete!";
        completed = true;
    }
    status = next;
    refreshLabel();
    if (finished)
        emit workCompleted();
}

void FileConverterQueueElement::receiveError(const QString& msg) {
    // Replaces the text, so the row shows the latest failure; Incomplete and Canceled are appended
    // to whatever stands here.
    errorText = "\n" + msg.toStdString();
    refreshLabel();
}

void FileConverterQueueElement::on_pushButton_Cancel_clicked() {
    if (completed)
        return;
    thread->setStop(true);
    thread->wait();
    // A finished report still queued from the thread is dropped by updateProgress once this is
    // set, so workCompleted is not emitted a second time.
    completed = true;
    errorText += "\nCanceled!";
    refreshLabel();
    emit workCompleted();
}

void FileConverterQueueElement::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange && ui)
        ui->retranslateUi(this);
}

void FileConverterQueueElement::refreshLabel() {
    std::string text = name + "; " + status;
    if (!errorText.empty())
        text += errorText;
    QPalette palette = ui->label_Status->palette();
    QColor colour = Qt::black;
    if (!errorText.empty())
        colour = QColor(255, 0, 0);
    else if (completed)
        colour = QColor(0, 0, 128);
    palette.setColor(QPalette::Active, QPalette::WindowText, colour);
    ui->label_Status->setPalette(palette);
    ui->label_Status->setText(QString::fromLocal8Bit(text.c_str()));
}

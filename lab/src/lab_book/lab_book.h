// The lab book: an editable journal window ("System Lab Book") into which the
// program writes one line per event, optionally headed by the time of day,
// with a vital-events filter. Nothing is written to disk; it refuses to close.
#pragma once

#include <QMutex>
#include <QWidget>
#include <string>

#include "acquisition/log_message_type.h"

class ProgramSettings;
class QCloseEvent;
namespace Ui {
class LabBook;
}

class LabBook : public QWidget {
    Q_OBJECT
public:
    LabBook(QWidget* parent, ProgramSettings* settings);
    ~LabBook() override;

    bool getVitalState() const { return vital_state; }
    bool getWriteState() const { return write_state; }
    bool getTODState() const { return tod_state; }

public slots:
    void checkAllFont();
    void writeLabBook(QString new_text, LogMessageType lmt_new = LMT_NORMAL);
    void setVitalState(bool vital_state_new) { vital_state = vital_state_new; }
    void setWriteState(bool write_state_new) { write_state = write_state_new; }
    void setTODState(bool tod_state_new) { tod_state = tod_state_new; }
    void setLabBookOptions(bool write_state_new, bool vital_state_new, bool tod_state_new);

private slots:
    void on_comboBox_FontSize_editTextChanged(QString font_size);
    void on_comboBox_FontSize_currentIndexChanged(int index);
    void on_pushButton_Underline_toggled(bool checked);
    void on_pushButton_Italic_toggled(bool checked);
    void on_pushButton_Bold_toggled(bool checked);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Ui::LabBook* ui;
    ProgramSettings* settings;
    bool vital_state = false;
    bool write_state = true;
    bool tod_state = true;
    QMutex mutex;
};

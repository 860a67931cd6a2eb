// The capture-file export page: lists a source and a destination directory,
// shows the header facts of the capture file under the cursor and the name
// its export will get, and holds the export options and the export queue.
// Runs on the GUI thread; the queue's converter threads reach it only through
// queued signals of their entries.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_conversion/export_queue.h"

class FileConverterQueueElement;
class ProgramSettings;
class QEvent;
class QListWidget;
class QCheckBox;
class QLineEdit;

namespace Ui {
class FlowFileViewer;
}

class FlowFileViewer : public QWidget {
    Q_OBJECT
public:
    FlowFileViewer(QWidget* parent, ProgramSettings* settings);
    // Writes both directories back to the settings and saves them, then stops
    // and deletes every queue entry (a paused job is stopped, not waited for).
    ~FlowFileViewer() override;

    // Tall enough to show the file facts and the export options without
    // scrolling (the middle column's scroll area hints at less).
    QSize sizeHint() const override;

    void refreshSourceList();
    void refreshDestinationList();
    // The export name of a source file name (no directory) for the current format.
    std::string destinationFileName(const std::string& source_name) const;
    // The export options as the form shows them.
    ExportOptions exportOptions() const;

    const std::vector<FileConverterQueueElement*>& queueElements() const;
    ExportQueue* exportQueue() const { return queue.get(); }
    Ui::FlowFileViewer* form() const { return ui; }

    // Header facts of the file the information shows (0 when none or unreadable).
    std::uint64_t channelCount = 0;
    std::uint64_t sampleCount = 0;

signals:
    void statusHint(QString source_path);

public slots:
    void processQueue();

private slots:
    void on_lineEdit_SourceDirectory_textChanged(const QString&);
    void on_lineEdit_SourceDirectory_editingFinished();
    void on_pushButton_RefreshSource_clicked();
    void on_checkBox_FilterSource_toggled(bool);
    void on_lineEdit_DestinationDirectory_textChanged(const QString&);
    void on_lineEdit_DestinationDirectory_editingFinished();
    void on_pushButton_RefreshDestination_clicked();
    void on_checkBox_FilterDestination_toggled(bool);
    void on_toolButton_SourceDirectory_clicked();
    void on_toolButton_DestinationDirectory_clicked();
    void on_pushButton_CopySource_clicked();
    void on_pushButton_CopyDestination_clicked();
    void on_listWidget_SourceFiles_currentRowChanged(int row);
    void on_comboBox_DestinationFormat_currentIndexChanged(int index);
    void on_groupBox_FileInfo_toggled(bool checked);
    void on_groupBox_Options_toggled(bool checked);
    void on_pushButton_QueueConversion_clicked();
    void on_pushButton_Pause_toggled(bool checked);
    void on_pushButton_CleanUp_clicked();

protected:
    void changeEvent(QEvent* event) override;
    // Keeps the options pane as wide as its form asks whenever it lays out.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void arrangeInTwoColumns();
    void updateFileInfo();
    void chooseDirectory(QLineEdit* field);
    int format() const;

    Ui::FlowFileViewer* ui;
    ProgramSettings* settings;
    std::unique_ptr<ExportQueue> queue;
};

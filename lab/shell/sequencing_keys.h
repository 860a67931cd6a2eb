// The Sequencing Keys dialog and its three sub-dialogs. They are forms with
// navigation only: Close and Cancel close, Add, Properties and Options open
// their sub-dialog; nothing chosen in them is kept.
#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
// The generated form classes bear the same names as the widgets below and differ only by
// namespace. Declaring them suffices for the pointers, so users of this header do not need the
// generated headers.
class SequencingKeys;
class SequencingKeysAdd;
class SequencingKeysProperties;
class SequencingKeysOptions;
}

class SequencingKeys : public QWidget {
    Q_OBJECT
public:
    explicit SequencingKeys(QWidget* parent);
    ~SequencingKeys() override;
    QString getTitle() const { return title; }

signals:
    // The widget does not close itself: whoever shows it must act on this signal.
    void close_me();

private slots:
    void on_pushButton_Close_clicked();
    void on_pushButton_Add_clicked();
    void on_pushButton_Properties_clicked();
    void on_pushButton_Options_clicked();

private:
    // Takes a newly made form and returns only after the dialog around it has ended.
    void showSubDialog(QWidget* widget);
    // Owned: made in the constructor and deleted in the destructor.
    Ui::SequencingKeys* ui;
    // Set once in the constructor, for the window that shows the form.
    QString title;
};

class SequencingKeysAdd : public QWidget {
    Q_OBJECT
public:
    explicit SequencingKeysAdd(QWidget* parent);
    ~SequencingKeysAdd() override;
    QString getTitle() const { return title; }

signals:
    void close_me();

private slots:
    // The name must match the form's button pushButton_2, as setupUi connects by name.
    void on_pushButton_2_clicked();

private:
    Ui::SequencingKeysAdd* ui;
    QString title;
};

class SequencingKeysProperties : public QWidget {
    Q_OBJECT
public:
    explicit SequencingKeysProperties(QWidget* parent);
    ~SequencingKeysProperties() override;
    QString getTitle() const { return title; }

signals:
    void close_me();

private slots:
    // Cancel does no more than emit close_me, as Close does in the main form.
    void on_pushButton__Cancel_clicked();

private:
    Ui::SequencingKeysProperties* ui;
    QString title;
};

class SequencingKeysOptions : public QWidget {
    Q_OBJECT
public:
    explicit SequencingKeysOptions(QWidget* parent);
    ~SequencingKeysOptions() override;
    QString getTitle() const { return title; }

signals:
    void close_me();

private slots:
    void on_pushButton_2_clicked();

private:
    Ui::SequencingKeysOptions* ui;
    QString title;
};

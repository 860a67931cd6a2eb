// One seam for every message box and file dialog of the program. The program
// uses real dialogs; tests install a Prompts that records each request and
// answers it, so no nested event loop runs.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class QProgressDialog;
class QWidget;

class Prompts {
public:
    enum class Icon { Information, Warning, Question, Critical };

    virtual ~Prompts() = default;

    // A box with the given button texts; returns the index of the chosen
    // button, or escape_button (-1 when it has none) when closed otherwise.
    virtual int message(QWidget* parent, Icon icon, const QString& title, const QString& text,
                        const QStringList& buttons, int default_button, int escape_button) = 0;

    // A box with standard buttons; returns the chosen one.
    virtual QMessageBox::StandardButton standard(QWidget* parent, Icon icon, const QString& title,
                                                 const QString& text, QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton default_button) = 0;

    // File dialogs: the chosen path, or an empty text when cancelled.
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter) = 0;
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter) = 0;
    virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) = 0;

    // Gives the open box of this title a new text: a question whose subject
    // changes while it waits for its answer. Without such a box, nothing.
    virtual void retext(const QString& title, const QString& text);
};

// The prompts in use: the real dialogs unless a test installed others.
Prompts& prompts();

// Installs p (not owned) in place of the real dialogs; nullptr restores them.
void setPrompts(Prompts* p);

// The common case: an information box with the single button "Ok".
void informationOk(QWidget* parent, const QString& title, const QString& text);

// A failure the user should notice: a warning box with the single button "Ok".
void warningOk(QWidget* parent, const QString& title, const QString& text);

// Gives a dialog a new text through set_text: the dialog grows to the size
// the text needs (needed(), by default its size hint; it never shrinks) and,
// when shown, moves so that anchor (a button; may be null) keeps its place on
// the screen, unless that would take the dialog off the screen.
void retext_shown(QWidget* dialog, QWidget* anchor, const std::function<void()>& set_text,
                  const std::function<QSize()>& needed = {});

// A progress dialog's new text, shown whole as above (its cancel button, if
// any, stays where it was).
void set_progress_text(QProgressDialog* dialog, const QString& text);

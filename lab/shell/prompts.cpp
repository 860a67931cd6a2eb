/*
 * Sends each question of the program through the object prompts() returns: the installed one, or
 * else DialogPrompts with real Qt dialogs. DialogPrompts lists a message box for as long as its
 * exec runs, so that retext, called from an event handled meanwhile, can find it by title. The new
 * text then goes through retext_shown, which measures the dialog before and after the change,
 * enlarges it and moves it back under the pointer. Progress dialogs share that function through
 * set_progress_text.
 */
#include "shell/prompts.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include <vector>

namespace {

QMessageBox::Icon qt_icon(Prompts::Icon icon) {
    switch (icon) {
    case Prompts::Icon::Information: return QMessageBox::Information;
    case Prompts::Icon::Warning: return QMessageBox::Warning;
    case Prompts::Icon::Question: return QMessageBox::Question;
    case Prompts::Icon::Critical: return QMessageBox::Critical;
    }
    // Reached only by a value outside the enumeration.
    return QMessageBox::NoIcon;
}

class DialogPrompts final : public Prompts {
public:
    void retext(const QString& title, const QString& text) override {
        for (const QPointer<QMessageBox>& box : open_boxes) {
            // Every open box with this title gets the text; a QPointer whose box is gone reads as
            // null and is skipped.
            if (!box || box->windowTitle() != title) continue;
            const QList<QAbstractButton*> buttons = box->buttons();
            // The box fixes the size its text needs, wrapping long lines (a
            // line without blanks anywhere) at a width the screen can show.
            retext_shown(box, buttons.isEmpty() ? nullptr : buttons.front(), [&] { box->setText(text); },
                         [&] { return box->minimumSize(); });
        }
    }

    int message(QWidget* parent, Icon icon, const QString& title, const QString& text,
                const QStringList& buttons, int default_button, int escape_button) override {
        QMessageBox box(qt_icon(icon), title, text, QMessageBox::NoButton, parent);
        QList<QAbstractButton*> added;
        // The buttons are collected in the order of their labels, so a position in added is also
        // the index the caller gets back.
        for (const QString& label : buttons) added.append(box.addButton(label, QMessageBox::ActionRole));
        // An index out of range, such as -1, leaves the choice of the default button to Qt; the
        // same holds for the escape button below.
        if (default_button >= 0 && default_button < added.size())
            box.setDefaultButton(static_cast<QPushButton*>(added[default_button]));
        if (escape_button >= 0 && escape_button < added.size()) box.setEscapeButton(added[escape_button]);
        const Open open(this, &box);
        box.exec();
        const int chosen = static_cast<int>(added.indexOf(box.clickedButton()));
        // indexOf gives -1 when no added button was clicked, and the caller then gets its own
        // escape_button back.
        return chosen >= 0 ? chosen : escape_button;
    }

    QMessageBox::StandardButton standard(QWidget* parent, Icon icon, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override {
        QMessageBox box(qt_icon(icon), title, text, buttons, parent);
        box.setDefaultButton(default_button);
        const Open open(this, &box);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    }

    QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
    }
    QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override {
        return QFileDialog::getSaveFileName(parent, caption, dir, filter);
    }
    QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) override {
        return QFileDialog::getExistingDirectory(parent, caption, dir);
    }

private:
    // The boxes being shown, innermost last, while their exec runs.
    std::vector<QPointer<QMessageBox>> open_boxes;
    // Lists a box for the lifetime of this object, also when exec is left by an exception.
    // Removing the last entry is right because nested boxes end in reverse order: the inner exec
    // returns before the outer one.
    struct Open {
        Open(DialogPrompts* p, QMessageBox* box) : prompts(p) { prompts->open_boxes.emplace_back(box); }
        ~Open() { prompts->open_boxes.pop_back(); }
        DialogPrompts* prompts;
    };
};

DialogPrompts dialog_prompts;
Prompts* installed = nullptr;

}  // namespace

// Does nothing by default, so an implementation that keeps no box open need not override it.
void Prompts::retext(const QString&, const QString&) {}

void retext_shown(QWidget* dialog, QWidget* anchor, const std::function<void()>& set_text,
                  const std::function<QSize()>& needed) {
    if (!dialog) return;
    const bool shown = dialog->isVisible();
    // Taken before the text changes, as it is the place the anchor must return to.
    const QPoint anchor_before = shown && anchor ? anchor->mapToGlobal(QPoint()) : QPoint();
    const QSize before = dialog->size();
    set_text();
    // The dialog keeps at least its old size, so a shorter text leaves it as
    // it was.
    const QSize size =
        before.expandedTo(needed ? needed() : dialog->minimumSize().expandedTo(dialog->sizeHint()));
    // The size is the larger of old and needed in each direction: 400x150 with a need of 300x200
    // becomes 400x200. A plain resize would be cut to the maximum size, so a dialog of fixed size,
    // or with too small a maximum, gets a new fixed size instead.
    if (dialog->minimumSize() == dialog->maximumSize() || dialog->maximumSize().width() < size.width() ||
        dialog->maximumSize().height() < size.height())
        dialog->setFixedSize(size);
    else
        dialog->resize(size);
    // Lays the dialog out now rather than at a later event; otherwise the anchor would still
    // report its old place below.
    if (QLayout* layout = dialog->layout()) layout->activate();
    if (!shown || !anchor) return;
    // The dialog moves so that its buttons stay under the pointer, as far as
    // the screen lets it: the text comes first.
    QPoint pos = dialog->pos() + (anchor_before - anchor->mapToGlobal(QPoint()));
    if (const QScreen* screen = dialog->screen()) {
        const QRect room = screen->availableGeometry();
        const QSize frame = dialog->frameGeometry().size();
        // QRect::right() is the last pixel inside, hence the + 1: on a screen 1920 wide from 0, a
        // frame of 500 may start at 1420 at most. The outer max comes last, so a dialog wider than
        // the screen keeps its left edge visible; the next line does the same for the top.
        pos.setX(std::max(room.left(), std::min(pos.x(), room.right() + 1 - frame.width())));
        pos.setY(std::max(room.top(), std::min(pos.y(), room.bottom() + 1 - frame.height())));
    }
    if (pos != dialog->pos()) dialog->move(pos);
}

void set_progress_text(QProgressDialog* dialog, const QString& text) {
    if (!dialog) return;
    // Long texts wrap at their blanks rather than widen the dialog.
    if (auto* label = dialog->findChild<QLabel*>()) label->setWordWrap(true);
    // Without a push button the anchor is null, and the dialog grows but does not move.
    retext_shown(dialog, dialog->findChild<QPushButton*>(), [&] { dialog->setLabelText(text); });
}

// Chosen anew at each call, so an installed object takes effect with the next request.
Prompts& prompts() { return installed ? *installed : dialog_prompts; }

// Only the pointer is kept: p must outlive its use here, or be replaced before it is destroyed.
void setPrompts(Prompts* p) { installed = p; }

void informationOk(QWidget* parent, const QString& title, const QString& text) {
    // The single button is the default, and no escape button is named; the answer is not used,
    // since there is nothing to choose.
    prompts().message(parent, Prompts::Icon::Information, title, text, {QStringLiteral("Ok")}, 0, -1);
}

void warningOk(QWidget* parent, const QString& title, const QString& text) {
    prompts().message(parent, Prompts::Icon::Warning, title, text, {QStringLiteral("Ok")}, 0, -1);
}

#include "shell/prompts.h"

#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <vector>

namespace {

QMessageBox::Icon qt_icon(Prompts::Icon icon) {
    switch (icon) {
    case Prompts::Icon::Information: return QMessageBox::Information;
    case Prompts::Icon::Warning: return QMessageBox::Warning;
    case Prompts::Icon::Question: return QMessageBox::Question;
    case Prompts::Icon::Critical: return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

class DialogPrompts final : public Prompts {
public:
    void retext(const QString& title, const QString& text) override {
        for (const QPointer<QMessageBox>& box : open_boxes) {
            if (!box || box->windowTitle() != title) continue;
            // The box keeps its size (its buttons stay under the pointer); a
            // longer text may still widen it.
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")); label && box->isVisible())
                label->setMinimumSize(label->size());
            box->setText(text);
        }
    }

    int message(QWidget* parent, Icon icon, const QString& title, const QString& text,
                const QStringList& buttons, int default_button, int escape_button) override {
        QMessageBox box(qt_icon(icon), title, text, QMessageBox::NoButton, parent);
        QList<QAbstractButton*> added;
        for (const QString& label : buttons) added.append(box.addButton(label, QMessageBox::ActionRole));
        if (default_button >= 0 && default_button < added.size())
            box.setDefaultButton(static_cast<QPushButton*>(added[default_button]));
        if (escape_button >= 0 && escape_button < added.size()) box.setEscapeButton(added[escape_button]);
        const Open open(this, &box);
        box.exec();
        const int chosen = static_cast<int>(added.indexOf(box.clickedButton()));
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
    struct Open {
        Open(DialogPrompts* p, QMessageBox* box) : prompts(p) { prompts->open_boxes.emplace_back(box); }
        ~Open() { prompts->open_boxes.pop_back(); }
        DialogPrompts* prompts;
    };
};

DialogPrompts dialog_prompts;
Prompts* installed = nullptr;

}  // namespace

void Prompts::retext(const QString&, const QString&) {}

Prompts& prompts() { return installed ? *installed : dialog_prompts; }

void setPrompts(Prompts* p) { installed = p; }

void informationOk(QWidget* parent, const QString& title, const QString& text) {
    prompts().message(parent, Prompts::Icon::Information, title, text, {QStringLiteral("Ok")}, 0, -1);
}

void warningOk(QWidget* parent, const QString& title, const QString& text) {
    prompts().message(parent, Prompts::Icon::Warning, title, text, {QStringLiteral("Ok")}, 0, -1);
}

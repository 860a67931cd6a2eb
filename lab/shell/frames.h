// The wrappers every panel is shown in: PelmoraPopFrame (a panel with a
// "Pop In" bar) inside a PelmoraSubWindow of the main window's MDI area, or a
// modal PelmoraDialog; and the frames that forms promote for style sheets.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QMdiSubWindow>
#include <QScrollArea>
#include <QWidget>

class QPushButton;
namespace Ui {
class PelmoraDialog;
class PelmoraPopFrame;
}

class PelmoraDialog : public QDialog {
    Q_OBJECT
public:
    explicit PelmoraDialog(QWidget* parent);
    ~PelmoraDialog() override;

    // The panel becomes a child of the dialog; its close_me() closes the
    // dialog; the dialog takes the panel's title. With pop_enabled the bar is
    // shown and pop_me reaches the parent's pop_widget(QWidget*,bool).
    void setWidget(QWidget* widget, bool pop_enabled);
    QWidget* widget() const { return panel; }

signals:
    void pop_me(QWidget* widget, bool out_flag);

private slots:
    void on_pushButton_Pop_clicked();

private:
    Ui::PelmoraDialog* ui;
    QWidget* panel = nullptr;
    bool popped_out = false;
    bool pop_enabled = false;
};

class PelmoraPopFrame : public QWidget {
    Q_OBJECT
public:
    explicit PelmoraPopFrame(QWidget* parent);
    ~PelmoraPopFrame() override;

    // The panel goes into a scroll area below the bar: given less room than
    // its minimum, the panel scrolls instead of squeezing its controls.
    void setWidget(QWidget* widget);
    QWidget* widget() const { return panel; }
    void setPopBarVisible(bool visible);

signals:
    void pop_me(PelmoraPopFrame* widget, bool out_flag);
    void close_me();

public slots:
    void close_window();

private slots:
    void on_pushButton_PopIn_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Ui::PelmoraPopFrame* ui;
    QWidget* panel = nullptr;
};

class PelmoraSubWindow : public QMdiSubWindow {
    Q_OBJECT
public:
    // parent is the owner that moves frames (its pop_widget slot is connected).
    explicit PelmoraSubWindow(QWidget* parent);
    ~PelmoraSubWindow() override;

    void setWidget(PelmoraPopFrame* frame);
    void setWidget(QWidget* widget);
    QPushButton* popOutButton() const { return pop_button; }

    // Never more than largest_minimum: a framed panel scrolls in what room it
    // gets (PelmoraPopFrame::setWidget), so a restored sub-window need not
    // grow to its panel's minimum, and Tile fits as many as it can.
    QSize minimumSizeHint() const override;
    static constexpr QSize largest_minimum{240, 160};

signals:
    void pop_widget(PelmoraPopFrame* widget, bool out_flag);

public slots:
    void popOutPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPushButton* pop_button;
    PelmoraPopFrame* frame = nullptr;
};

// The scroll area of panels: it moves only when the user scrolls it or moves
// the focus with Tab. A plain QScrollArea also scrolls to the next widget
// when the focused one is turned off or hidden (a button that disables
// itself while its procedure runs hands the focus on), which moved a panel
// under the user's pointer.
// The wheel turns a spin box, combo box or slider inside it only while that
// control has the focus (given by a click or Tab, never by the wheel); over
// any other control the wheel scrolls the panel. This holds for every widget
// inside, also those added after the area was filled.
class PanelScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit PanelScrollArea(QWidget* parent = nullptr);
    bool focusNextPrevChild(bool next) override;
};

class QShadowFrame : public QFrame {
    Q_OBJECT
public:
    explicit QShadowFrame(QWidget* parent = nullptr) : QFrame(parent) {}
    ~QShadowFrame() override;
};

class PelmoraShadowFrame : public QFrame {
    Q_OBJECT
public:
    explicit PelmoraShadowFrame(QWidget* parent = nullptr) : QFrame(parent) {}
    ~PelmoraShadowFrame() override;
};

#include "shell/frames.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QMetaMethod>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>

#include "ui_pelmoradialog.h"
#include "ui_pelmorapopframe.h"

namespace {

// Connects signal of sender to slot of receiver when the sender has that
// signal and the receiver that slot: a page without a close request, or an
// owner without the slot, is simply not connected.
void connect_if_present(QObject* sender, const char* signal, QObject* receiver, const char* slot) {
    if (!sender || !receiver) return;
    const QByteArray signal_name = QMetaObject::normalizedSignature(signal + 1);
    if (sender->metaObject()->indexOfSignal(signal_name.constData()) < 0) return;
    const QByteArray slot_name = QMetaObject::normalizedSignature(slot + 1);
    if (receiver->metaObject()->indexOfSlot(slot_name.constData()) < 0) return;
    QObject::connect(sender, signal, receiver, slot);
}

// Holds a docked or floating panel: a frame that gets less room than the
// panel's minimum scrolls it rather than squeeze its controls. It asks for the
// panel's own size, not a scroll area's capped default.
class FrameScrollArea : public PanelScrollArea {
public:
    explicit FrameScrollArea(QWidget* parent) : PanelScrollArea(parent) {
        setObjectName(QStringLiteral("scrollArea_Panel"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
    }
    QSize sizeHint() const override {
        const int f = 2 * frameWidth();
        if (!widget()) return QScrollArea::sizeHint();
        return widget()->sizeHint().expandedTo(widget()->minimumSizeHint()) + QSize(f, f);
    }
};

// Watches the viewport of a panel's scroll area and every widget inside it.
// Qt gives the focus to a widget under the wheel whose policy has the wheel
// bit (spin and combo boxes) before any filter sees the event, so those lose
// the bit. A control without the focus lets the wheel pass unseen: ignored,
// the event goes up its parents to the viewport, which scrolls.
class WheelForFocusedControls : public QObject {
public:
    explicit WheelForFocusedControls(QAbstractScrollArea* area) : QObject(area) { watch(area->viewport()); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::ChildAdded:
            if (QObject* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType()) watch(child);
            break;
        case QEvent::Polish:
            // A widget still being built when it was added has its own policy only now.
            noWheelFocus(static_cast<QWidget*>(watched));
            break;
        case QEvent::Wheel:
            if (turnsByWheel(watched) && !static_cast<QWidget*>(watched)->hasFocus()) {
                event->ignore();
                return true;
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    void watch(QObject* widget) {
        widget->installEventFilter(this);
        noWheelFocus(static_cast<QWidget*>(widget));
        for (QWidget* inner : widget->findChildren<QWidget*>()) {
            inner->installEventFilter(this);
            noWheelFocus(inner);
        }
    }
    static void noWheelFocus(QWidget* widget) {
        if ((widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
    }
    static bool turnsByWheel(QObject* object) {
        return qobject_cast<QAbstractSpinBox*>(object) || qobject_cast<QComboBox*>(object) ||
               (qobject_cast<QAbstractSlider*>(object) && !qobject_cast<QScrollBar*>(object));
    }
};

}  // namespace

PanelScrollArea::PanelScrollArea(QWidget* parent) : QScrollArea(parent) { new WheelForFocusedControls(this); }

bool PanelScrollArea::focusNextPrevChild(bool next) {
    // Tab leaves a widget that can still hold the focus; a widget turned off
    // or hidden gives it up, and then the view stays where the user left it.
    QWidget* leaving = window()->focusWidget();
    if (leaving && leaving->isEnabled() && leaving->isVisible()) return QScrollArea::focusNextPrevChild(next);
    return QWidget::focusNextPrevChild(next);
}

PelmoraDialog::PelmoraDialog(QWidget* parent) : QDialog(parent), ui(new Ui::PelmoraDialog) {
    ui->setupUi(this);
}

PelmoraDialog::~PelmoraDialog() { delete ui; }

void PelmoraDialog::setWidget(QWidget* widget, bool enable_pop) {
    pop_enabled = enable_pop;
    ui->layout->addWidget(widget);
    connect_if_present(widget, SIGNAL(close_me()), this, SLOT(close()));
    panel = widget;
    setWindowTitle(widget->windowTitle());
    ui->widget_PopInOutBar->setVisible(enable_pop);
    if (enable_pop)
        connect_if_present(this, SIGNAL(pop_me(QWidget*, bool)), parent(), SLOT(pop_widget(QWidget*, bool)));
}

void PelmoraDialog::on_pushButton_Pop_clicked() {
    popped_out = !popped_out;
    emit pop_me(this, popped_out);
}

PelmoraPopFrame::PelmoraPopFrame(QWidget* parent) : QWidget(parent), ui(new Ui::PelmoraPopFrame) {
    ui->setupUi(this);
    connect_if_present(this, SIGNAL(pop_me(PelmoraPopFrame*, bool)), parent,
                       SLOT(pop_widget(PelmoraPopFrame*, bool)));
    setWindowIcon(QIcon(QStringLiteral(":/resources/images/PelmoraLab.ico")));
}

PelmoraPopFrame::~PelmoraPopFrame() { delete ui; }

void PelmoraPopFrame::setWidget(QWidget* widget) {
    // The panel keeps its own background: the scroll area would fill it.
    const bool fills = widget->autoFillBackground();
    auto* scroll = new FrameScrollArea(this);
    scroll->setWidget(widget);
    widget->setAutoFillBackground(fills);
    ui->layout->addWidget(scroll);
    connect_if_present(widget, SIGNAL(close_me()), this, SLOT(close()));
    connect_if_present(widget, SIGNAL(close_me()), this, SLOT(close_window()));
    panel = widget;
    setWindowTitle(widget->windowTitle());
    ui->widget_PopInOutBar->hide();
}

void PelmoraPopFrame::setPopBarVisible(bool visible) { ui->widget_PopInOutBar->setVisible(visible); }

void PelmoraPopFrame::close_window() { emit close_me(); }

void PelmoraPopFrame::on_pushButton_PopIn_clicked() { emit pop_me(this, false); }

void PelmoraPopFrame::closeEvent(QCloseEvent* event) {
    if (!panel || panel->close())
        event->accept();
    else
        event->ignore();
}

void PelmoraPopFrame::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

PelmoraSubWindow::PelmoraSubWindow(QWidget* parent) : QMdiSubWindow(parent), pop_button(new QPushButton(this)) {
    pop_button->setIcon(QIcon(QStringLiteral(":/resources/images/pop_out.png")));
    pop_button->setGeometry(0, 0, 12, 12);
    connect(pop_button, &QPushButton::clicked, this, &PelmoraSubWindow::popOutPressed);
    connect_if_present(this, SIGNAL(pop_widget(PelmoraPopFrame*, bool)), parent,
                       SLOT(pop_widget(PelmoraPopFrame*, bool)));
}

PelmoraSubWindow::~PelmoraSubWindow() = default;

void PelmoraSubWindow::setWidget(PelmoraPopFrame* new_frame) {
    frame = new_frame;
    QMdiSubWindow::setWidget(new_frame);
    pop_button->show();
    connect(new_frame, &PelmoraPopFrame::close_me, this, &QWidget::close);
}

void PelmoraSubWindow::setWidget(QWidget* widget) {
    frame = nullptr;
    QMdiSubWindow::setWidget(widget);
    pop_button->hide();
    connect_if_present(widget, SIGNAL(close_me()), this, SLOT(close()));
}

QSize PelmoraSubWindow::minimumSizeHint() const {
    return QMdiSubWindow::minimumSizeHint().boundedTo(largest_minimum);
}

void PelmoraSubWindow::popOutPressed() {
    if (frame) emit pop_widget(frame, true);
}

void PelmoraSubWindow::paintEvent(QPaintEvent* event) { QMdiSubWindow::paintEvent(event); }

void PelmoraSubWindow::resizeEvent(QResizeEvent* event) {
    // Left of the title bar's own buttons, sized to the title bar.
    QMdiSubWindow::resizeEvent(event);
    const int w = event->size().width();
    const int t = widget() ? widget()->pos().y() : 0;
    if (t <= 12) return;  // no title bar laid out yet
    pop_button->setGeometry(w - 4 * t + 8, 6, t - 8, t - 8);
    pop_button->setIconSize(QSize(t - 12, t - 12));
}

QShadowFrame::~QShadowFrame() = default;
PelmoraShadowFrame::~PelmoraShadowFrame() = default;

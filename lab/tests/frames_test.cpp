#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMdiArea>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <qtestspontaneevent.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "lab_test_support.h"
#include "shell/frames.h"
#include "panels/amplifier_controls.h"
#include "shell/mainwindow2.h"

// A panel that asks its wrapper to close and may refuse to be closed.
class TestPanel : public QWidget {
    Q_OBJECT
public:
    explicit TestPanel(const QString& title) { setWindowTitle(title); }
    bool refuse = false;
    int close_requests = 0;
signals:
    void close_me();

protected:
    void closeEvent(QCloseEvent* event) override {
        ++close_requests;
        if (refuse)
            event->ignore();
        else
            event->accept();
    }
};

// An owner that records what its frames ask for.
class TestOwner : public QWidget {
    Q_OBJECT
public:
    QList<QPair<PelmoraPopFrame*, bool>> requests;
public slots:
    void pop_widget(PelmoraPopFrame* frame, bool out) { requests.append({frame, out}); }
};

TEST(PelmoraDialog, TakesThePanelsTitleHidesItsBarAndClosesOnRequest) {
    PelmoraDialog dialog(nullptr);
    auto* panel = new TestPanel("PelmoraLab Options");
    dialog.setWidget(panel, false);
    EXPECT_EQ(dialog.windowTitle(), "PelmoraLab Options");
    EXPECT_EQ(panel->parent(), &dialog);
    dialog.show();
    EXPECT_FALSE(dialog.findChild<QWidget*>("widget_PopInOutBar")->isVisible());
    emit panel->close_me();
    EXPECT_FALSE(dialog.isVisible());
}

TEST(PelmoraPopFrame, HoldsThePanelAndAsksTheOwnerToPopIn) {
    TestOwner owner;
    auto* frame = new PelmoraPopFrame(&owner);
    auto* panel = new TestPanel("Lab Book");
    frame->setWidget(panel);
    EXPECT_EQ(frame->windowTitle(), "Lab Book");
    EXPECT_EQ(frame->widget(), panel);
    frame->show();
    auto* bar = frame->findChild<QWidget*>("widget_PopInOutBar");
    EXPECT_TRUE(bar->isHidden());
    frame->setPopBarVisible(true);
    EXPECT_FALSE(bar->isHidden());
    auto* button = frame->findChild<QPushButton*>("pushButton_PopIn");
    EXPECT_EQ(button->text(), "Pop In");
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(owner.requests.size(), 1);
    EXPECT_EQ(owner.requests[0].first, frame);
    EXPECT_FALSE(owner.requests[0].second);
}

TEST(PelmoraPopFrame, APanelThatRefusesKeepsEveryWrapperOpen) {
    TestOwner owner;
    auto* sub = new PelmoraSubWindow(&owner);
    auto* frame = new PelmoraPopFrame(&owner);
    auto* panel = new TestPanel("Graph");
    frame->setWidget(panel);
    sub->setWidget(frame);
    QMdiArea area;
    area.addSubWindow(sub);
    area.show();
    sub->show();

    panel->refuse = true;
    emit panel->close_me();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(sub->isVisible());
    EXPECT_FALSE(sub->close());
    EXPECT_TRUE(sub->isVisible());

    panel->refuse = false;
    emit panel->close_me();
    EXPECT_FALSE(sub->isVisible());
    EXPECT_GE(panel->close_requests, 3);
}

TEST(PelmoraSubWindow, ShowsItsPopOutButtonOnlyForAFrame) {
    TestOwner owner;
    QMdiArea area;
    area.resize(600, 400);
    area.show();

    auto* sub = new PelmoraSubWindow(&owner);
    auto* frame = new PelmoraPopFrame(&owner);
    frame->setWidget(new TestPanel("Graph"));
    sub->setWidget(frame);
    area.addSubWindow(sub);
    sub->show();
    sub->resize(300, 200);
    QPushButton* button = sub->popOutButton();
    EXPECT_TRUE(button->isVisible());
    const int title = frame->pos().y();
    ASSERT_GT(title, 12);
    EXPECT_EQ(button->geometry(), QRect(300 - 4 * title + 8, 6, title - 8, title - 8));
    sub->resize(400, 200);
    EXPECT_EQ(button->geometry().x(), 400 - 4 * title + 8) << "the button follows the right edge";

    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(owner.requests.size(), 1);
    EXPECT_EQ(owner.requests[0].first, frame);
    EXPECT_TRUE(owner.requests[0].second);

    auto* plain = new PelmoraSubWindow(&owner);
    plain->setWidget(static_cast<QWidget*>(new TestPanel("Plain")));
    area.addSubWindow(plain);
    plain->show();
    EXPECT_FALSE(plain->popOutButton()->isVisible());
}

TEST(ShadowFrames, KeepTheClassNamesThatStyleSheetsSelect) {
    QShadowFrame shadow(nullptr);
    PelmoraShadowFrame pelmora(nullptr);
    EXPECT_STREQ(shadow.metaObject()->className(), "QShadowFrame");
    EXPECT_STREQ(pelmora.metaObject()->className(), "PelmoraShadowFrame");
    shadow.setStyleSheet("QShadowFrame { background-color: rgb(1, 2, 3); }");
    shadow.ensurePolished();
    EXPECT_EQ(shadow.palette().color(QPalette::Window), QColor(1, 2, 3));
}

TEST(MainWindowFrames, PopOutAndBackInMovesThePanelBetweenAreaAndWindow) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_no_amplifiers(dirs);
    MainWindow2 window(nullptr, 0, nullptr);
    window.show();
    auto* panel = new TestPanel("Amplifier Controls");
    PelmoraPopFrame* frame = window.addSubWindow(panel);
    auto* area = window.findChild<QMdiArea*>("mdiArea");
    // The window's own graph, amplifier controls and lab book, then the panel.
    const qsizetype own = area->subWindowList().size() - 1;
    ASSERT_EQ(area->subWindowList().back()->widget(), frame);

    window.pop_widget(frame, true);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(frame->isWindow());
    EXPECT_EQ(frame->parentWidget(), &window);
    EXPECT_TRUE(frame->findChild<QWidget*>("widget_PopInOutBar")->isVisible());
    EXPECT_EQ(area->subWindowList().size(), own);

    window.pop_widget(frame, false);
    ASSERT_EQ(area->subWindowList().size(), own + 1);
    EXPECT_EQ(area->subWindowList().back()->windowTitle(), "Amplifier Controls");
    EXPECT_EQ(area->subWindowList().back()->widget(), frame);
    // Only the amplifier controls and the lab book keep minimise and maximise.
    EXPECT_FALSE(frame->windowFlags() & Qt::WindowMinMaxButtonsHint);
    auto* controls = window.amplifierControls()->parentWidget();
    while (controls && !qobject_cast<PelmoraPopFrame*>(controls)) controls = controls->parentWidget();
    ASSERT_NE(controls, nullptr);
    window.pop_widget(static_cast<PelmoraPopFrame*>(controls), true);
    window.pop_widget(static_cast<PelmoraPopFrame*>(controls), false);
    EXPECT_TRUE(controls->windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_FALSE(frame->findChild<QWidget*>("widget_PopInOutBar")->isVisible());
    EXPECT_EQ(frame->widget(), panel);
}

namespace {
QStringList qt_warnings;
void keep_warning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) qt_warnings.append(text);
}
}  // namespace

// A page without a close request (the capture-file pages have none) goes into
// every wrapper without a connection Qt would warn about.
TEST(Frames, APageWithoutACloseRequestIsNotConnected) {
    qt_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_warning);
    {
        PelmoraDialog dialog(nullptr);
        dialog.setWidget(new QWidget, false);
        PelmoraPopFrame frame(nullptr);
        frame.setWidget(new QWidget);
        PelmoraSubWindow sub(nullptr);
        sub.setWidget(new QWidget);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(qt_warnings.isEmpty()) << qt_warnings.join('\n').toStdString();
}

#include "frames_test.moc"

// A row of buttons wider than its scroll area. Tab moves the view to the
// button it reaches; a focused button that turns off or hides leaves the
// view where it was, however the focus moves on.
TEST(PanelScrollArea, FollowsTabButNotAControlThatGivesUpTheFocus) {
    QWidget window;
    auto* area = new PanelScrollArea(&window);
    area->setGeometry(0, 0, 200, 80);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < 8; ++i) {
        buttons.push_back(new QPushButton(QStringLiteral("Button %1").arg(i)));
        buttons.back()->setMinimumWidth(120);
        layout->addWidget(buttons.back());
    }
    area->setWidget(row);
    window.resize(200, 80);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QScrollBar* bar = area->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    const struct {
        const char* name;
        std::function<void(QPushButton*)> give_up;
    } cases[] = {
        {"disabled", [](QPushButton* b) { b->setEnabled(false); }},
        {"hidden", [](QPushButton* b) { b->hide(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bar->setValue(0);
        buttons[0]->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(buttons[0]->hasFocus());
        // The next button lies partly outside the view: no scroll for it.
        c.give_up(buttons[0]);
        EXPECT_FALSE(buttons[0]->hasFocus());
        EXPECT_EQ(bar->value(), 0);
        for (QPushButton* b : buttons) {
            b->setEnabled(true);
            b->show();
        }
    }

    // Tab from a button the user can still use brings the next one into view.
    bar->setValue(0);
    buttons[1]->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(buttons[1], Qt::Key_Tab);
    ASSERT_TRUE(buttons[2]->hasFocus());
    EXPECT_GT(bar->value(), 0);
    EXPECT_LE(bar->value(), buttons[2]->x());
}

namespace {

// One notch of the wheel as the window system delivers it: to the widget
// under the pointer at the centre of over, spontaneous, so that Qt gives the
// focus by policy and passes an ignored event up the parents.
void wheel_over(QWidget* over, int delta) {
    QWidget* window = over->window();
    const QPoint at = over->mapTo(window, over->rect().center());
    QWidget* target = window->childAt(at);
    if (!target) target = window;
    QWheelEvent event(target->mapFrom(window, at), window->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::instance()->notify(target, &event);
}

// The values a wheel can turn, one number per control.
double control_value(QWidget* control) {
    if (auto* spin = qobject_cast<QSpinBox*>(control)) return spin->value();
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(control)) return spin->value();
    if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentIndex();
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) return slider->value();
    ADD_FAILURE() << "not a control: " << control->metaObject()->className();
    return 0;
}

// The vertical scroll bars of every scroll area around widget, innermost first.
std::vector<QScrollBar*> scroll_bars_around(QWidget* widget) {
    std::vector<QScrollBar*> bars;
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) bars.push_back(area->verticalScrollBar());
    return bars;
}

std::vector<int> bar_values(const std::vector<QScrollBar*>& bars) {
    std::vector<int> values;
    for (QScrollBar* bar : bars) values.push_back(bar->value());
    return values;
}

// Brings control into view in every scroll area around it, then turns the
// wheel over it without and with the focus: unfocused, the value stays, the
// control does not take the focus and an area scrolls; focused, the value
// turns and no area moves.
void expect_wheel_turns_only_a_focused_control(QWidget* control) {
    SCOPED_TRACE(control->objectName().toStdString());
    for (QWidget* w = control->parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(control);
    const QPoint centre = control->mapTo(control->window(), control->rect().center());
    QWidget* under = control->window()->childAt(centre);
    ASSERT_TRUE(under == control || control->isAncestorOf(under)) << "the control is not under the pointer";
    const std::vector<QScrollBar*> bars = scroll_bars_around(control);
    // A notch towards the side the innermost area can still scroll to.
    const bool down = std::any_of(bars.begin(), bars.end(), [](QScrollBar* b) { return b->value() < b->maximum(); });
    const int delta = down ? -120 : 120;

    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    const double before = control_value(control);
    const std::vector<int> scrolled_from = bar_values(bars);
    wheel_over(control, delta);
    EXPECT_EQ(control_value(control), before);
    EXPECT_FALSE(control->hasFocus());
    EXPECT_NE(bar_values(bars), scrolled_from) << "no scroll area moved";

    for (QWidget* w = control->parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    const double focused_before = control_value(control);
    const std::vector<int> focused_from = bar_values(bars);
    wheel_over(control, delta);
    EXPECT_NE(control_value(control), focused_before);
    EXPECT_EQ(bar_values(bars), focused_from);
}

}  // namespace

// A column of controls taller than its scroll area, among them one built
// into the column after the area was filled (as editors add rows).
TEST(PanelScrollArea, TheWheelTurnsOnlyTheFocusedControlAndOtherwiseScrolls) {
    QWidget window;
    auto* area = new PanelScrollArea(&window);
    area->setGeometry(0, 0, 240, 160);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    auto* spin = new QSpinBox;
    spin->setRange(0, 10);
    spin->setValue(5);
    auto* real = new QDoubleSpinBox;
    real->setRange(0, 10);
    real->setValue(5);
    auto* combo = new QComboBox;
    combo->addItems({"one", "two", "three"});
    combo->setCurrentIndex(1);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(50);
    for (QWidget* control : std::initializer_list<QWidget*>{spin, real, combo, slider}) {
        layout->addWidget(control);
        layout->addSpacing(120);
    }
    area->setWidget(column);
    area->setWidgetResizable(true);
    auto* added = new QSpinBox(column);
    added->setRange(0, 10);
    added->setValue(5);
    layout->addWidget(added);
    layout->addSpacing(120);
    spin->setObjectName("spin");
    real->setObjectName("double spin");
    combo->setObjectName("combo");
    slider->setObjectName("slider");
    added->setObjectName("added later");
    window.resize(240, 160);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0);

    for (QWidget* control : std::initializer_list<QWidget*>{spin, real, combo, slider, added}) {
        expect_wheel_turns_only_a_focused_control(control);
        if (HasFatalFailure()) return;
    }
}

// Amplifier Controls in the main window at its default size: scrolling the
// panel over the zap's "Pulse for" leaves its duration.
TEST(MainWindowFrames, ScrollingAmplifierControlsLeavesTheControlsUnderThePointer) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    use_no_amplifiers(dirs);
    MainWindow2 window(nullptr, 0, nullptr);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* pulse = window.amplifierControls()->findChild<QSpinBox*>("spinBox_Zap_dur");
    ASSERT_NE(pulse, nullptr);
    ASSERT_TRUE(pulse->isEnabled());
    expect_wheel_turns_only_a_focused_control(pulse);
}

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QMdiArea>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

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

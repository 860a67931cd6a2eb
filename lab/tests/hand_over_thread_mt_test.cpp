// HandOverThread under ThreadSanitizer: what the thread and Qt's delivery of its
// finished() did is ordered before what its owner does once wait() returns.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QTest>
#include <memory>
#include <vector>

#include "shell/hand_over_thread.h"

class FillingThread : public HandOverThread {
    Q_OBJECT
public:
    std::vector<int> filled;

protected:
    void run() override { filled.assign(1000, 7); }
};

// The owners free their thread right after wait(), while the queued finished()
// is still on its way: Qt reads the thread object (its meta-object, for the
// queued connection) on the thread after the owner's slots have run.
TEST(HandOverThread, OwnerFreesTheThreadOnceWaitReturns) {
    struct Case {
        const char* name;
        int runs;  // runs of one object before it is freed
    };
    for (const Case& c : {Case{"one run", 1}, Case{"restarted", 3}}) {
        SCOPED_TRACE(c.name);
        QObject receiver;
        int finished_seen = 0;
        auto thread = std::make_unique<FillingThread>();
        QObject::connect(thread.get(), &QThread::finished, &receiver, [&] { ++finished_seen; }, Qt::QueuedConnection);
        for (int run = 0; run < c.runs; ++run) {
            thread->filled.clear();
            thread->start();
            ASSERT_TRUE(thread->wait(QDeadlineTimer(120000)));
            EXPECT_EQ(thread->filled, std::vector<int>(1000, 7));
        }
        thread.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished_seen == c.runs; }, 120000));
    }
}

#include "hand_over_thread_mt_test.moc"

// The queue of posted commands: what waits, for how long, and in which
// order it runs.
#include "ui/command_queue.h"

#include <QDialog>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <map>
#include <vector>

using sbx::ui::CommandQueue;
using sbx::ui::kQueueCapacity;

namespace {

void drain() {
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Records every command it is given; a command may have a flow of its own.
struct Flows {
  std::vector<int> ran;
  std::map<int, std::function<void()>> flow;
  CommandQueue queue{[this](int command) {
    ran.push_back(command);
    if (const auto found = flow.find(command); found != flow.end()) found->second();
    return command > 0;
  }};
};

}  // namespace

class CommandQueueTest : public QObject {
  Q_OBJECT

 private slots:
  void posted_commands_run_later_in_their_order() {
    Flows flows;
    QVERIFY(flows.queue.post(3));
    QVERIFY(flows.queue.post(1));
    QVERIFY(flows.queue.post(2));
    QVERIFY(flows.ran.empty());  // nothing runs inside the post
    QCOMPARE(flows.queue.waiting(), 3U);
    drain();
    QCOMPARE(flows.ran, (std::vector<int>{3, 1, 2}));
    QCOMPARE(flows.queue.waiting(), 0U);
  }

  void at_most_100_wait() {
    Flows flows;
    for (int command = 1; command <= static_cast<int>(kQueueCapacity); ++command) {
      QVERIFY(flows.queue.post(command));
    }
    QCOMPARE(kQueueCapacity, 100U);
    QVERIFY(!flows.queue.post(101));  // refused, and not run later either
    drain();
    QCOMPARE(flows.ran.size(), kQueueCapacity);
    QCOMPARE(flows.ran.back(), 100);
    QVERIFY(flows.queue.post(102));  // room again once they have run
    drain();
    QCOMPARE(flows.ran.back(), 102);
  }

  void run_answers_for_the_runner() {
    Flows flows;
    QVERIFY(flows.queue.run(7));
    QVERIFY(!flows.queue.run(-1));
    QCOMPARE(flows.ran, (std::vector<int>{7, -1}));
    QVERIFY(!flows.queue.running());
    // A posted number that is no command is passed on and the next runs.
    QVERIFY(flows.queue.post(-2));
    QVERIFY(flows.queue.post(8));
    drain();
    QCOMPARE(flows.ran, (std::vector<int>{7, -1, -2, 8}));
  }

  // A command posted while a flow runs, even one whose events are being
  // handled meanwhile, waits until that flow has ended; the commands posted
  // meanwhile then run one after the other.
  void posted_commands_wait_for_the_running_flow() {
    Flows flows;
    flows.flow[1] = [&flows] {
      QVERIFY(flows.queue.running());
      flows.queue.post(2);
      flows.queue.post(3);
      drain();
      QCOMPARE(flows.ran, std::vector<int>{1});
    };
    flows.flow[2] = [&flows] { QCOMPARE(flows.ran, (std::vector<int>{1, 2})); };
    QVERIFY(flows.queue.run(1));
    QCOMPARE(flows.ran, std::vector<int>{1});
    QCOMPARE(flows.queue.waiting(), 2U);
    drain();
    QCOMPARE(flows.ran, (std::vector<int>{1, 2, 3}));
  }

  void posted_commands_wait_while_a_modal_dialog_is_open() {
    Flows flows;
    std::vector<int> ran_while_open;
    flows.flow[1] = [&] {
      QDialog dialog;
      QTimer::singleShot(0, &dialog, [&] {
        flows.queue.post(2);
        // The dialog's own event loop handles events until it is closed.
        QTimer::singleShot(20, &dialog, [&] {
          ran_while_open = flows.ran;
          dialog.accept();
        });
      });
      QCOMPARE(dialog.exec(), int{QDialog::Accepted});
    };
    flows.queue.post(1);
    drain();
    QCOMPARE(ran_while_open, std::vector<int>{1});
    drain();
    QCOMPARE(flows.ran, (std::vector<int>{1, 2}));
  }

  // A flow that runs another command itself: the inner one runs at once,
  // and posted commands still wait for the outer flow.
  void a_flow_inside_a_flow_keeps_the_queue_waiting() {
    Flows flows;
    flows.flow[1] = [&flows] {
      flows.queue.post(2);
      QVERIFY(flows.queue.run(3));
      QVERIFY(flows.queue.running());
      drain();
      QCOMPARE(flows.ran, (std::vector<int>{1, 3}));
    };
    flows.queue.run(1);
    drain();
    QCOMPARE(flows.ran, (std::vector<int>{1, 3, 2}));
  }
};

QTEST_MAIN(CommandQueueTest)
#include "command_queue_test.moc"

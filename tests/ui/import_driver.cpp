// The desktop program adding one recording through its real window and
// flows, with the seams answering for the person, for tests that kill it or
// end its session midway:
//   import_driver LIBRARY WAVE READY_FD
// It opens LIBRARY with Open library, writes one byte to READY_FD and runs
// Add record on WAVE; it exits 0 when the flow has ended, also when a
// termination signal cut the import short.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "resources/dialog_templates.h"
#include "transfer/engine.h"
#include "ui/commands.h"
#include "ui/main_window.h"
#include "ui/template_dialog.h"
#include "ui/termination.h"
#include "ui_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const sbx::ui::TerminationWatch termination;
  sbx::ui::testing::Answers answers;
  sbx::Engine engine;
  engine.codec.stop_request = &sbx::ui::TerminationWatch::requested();
  sbx::ui::MainWindow window(engine);

  answers.files.push_back(QString::fromLocal8Bit(argv[1]));
  window.run_command(sbx::ui::command::kOpenLibrary);
  if (!engine.library.is_open()) return 3;
  answers.files.push_back(QString::fromLocal8Bit(argv[2]));
  answers.dialog_steps.push_back([](sbx::ui::TemplateDialog& dialog) {
    namespace id = sbx::resources::dialog_id;
    dialog.control_as<QLineEdit>(id::kEditDescription)->setText(QStringLiteral("KILLED"));
    dialog.control_as<QPushButton>(id::kOk)->click();
  });
  const int ready = std::atoi(argv[3]);
  QTimer::singleShot(0, [&] {
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) std::_Exit(4);
    window.run_command(sbx::ui::command::kAddRecord);
    QCoreApplication::exit(0);
  });
  return QApplication::exec();
}

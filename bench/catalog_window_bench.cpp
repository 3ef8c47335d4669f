// The search of the catalog window as a person types: the real window,
// offscreen, on the catalog of the user's cache folder (XDG_CACHE_HOME).
// Each query of standard input (one a line, such as `catalog_bench
// queries` gives) is typed a letter at a time, each letter once the one
// before has its results shown, and the time from each keystroke to its
// results on the rows is taken; then the field is cleared. Prints the
// median and the 99th percentile over every keystroke and over the last
// one of each query.
//
//   QT_QPA_PLATFORM=offscreen catalog_window_bench < queries
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "transfer/engine.h"
#include "ui/catalog_window.h"
#include "ui/commands.h"
#include "ui/main_window.h"

namespace {

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(share * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

// Sets the field to text and waits for its results; the milliseconds taken.
double type_and_wait(sbx::ui::CatalogWindow& window, const QString& text) {
  QEventLoop loop;
  const QMetaObject::Connection done = QObject::connect(&window, &sbx::ui::CatalogWindow::results_shown,
                                                        &loop, [&loop, &text](const QString& shown) {
                                                          if (shown == text) loop.quit();
                                                        });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  QElapsedTimer clock;
  clock.start();
  window.search_field()->setText(text);
  loop.exec();
  const double taken = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  QObject::disconnect(done);
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  sbx::Engine engine;
  sbx::ui::MainWindow main(engine);
  main.run_command(sbx::command::kFindInAllLibraries);
  sbx::ui::CatalogWindow* window = main.catalog_window();
  // The scan it starts on opening finds nothing changed; let it end first.
  while (window->scanning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  (void)window->wait_idle(60000);
  QCoreApplication::processEvents();

  std::vector<double> every;
  std::vector<double> last;
  std::string line;
  while (std::getline(std::cin, line)) {
    const QString query = QString::fromStdString(line);
    double taken = 0.0;
    for (qsizetype length = 1; length <= query.size(); ++length) {
      taken = type_and_wait(*window, query.left(length));
      every.push_back(taken);
    }
    if (!query.isEmpty()) last.push_back(taken);
    (void)type_and_wait(*window, QString());
  }
  std::printf("keystrokes: %zu, median %.1f ms, 99th percentile %.1f ms\n", every.size(),
              percentile(every, 0.5), percentile(every, 0.99));
  std::printf("last keystroke of each of %zu queries: median %.1f ms, 99th percentile %.1f ms\n", last.size(),
              percentile(last, 0.5), percentile(last, 0.99));
  return 0;
}

// Start-up: one copy per user, the engine's state, the main window, and the
// event loop until the window closes.
//
//   sonabox [LIBRARY.SBX]   opens the library at start-up, or hands it to
//                           the copy that already runs
//   sonabox --version
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "audio/media_control.h"
#include "audio/volume.h"
#include "resources/icon.h"
#include "store/library.h"
#include "transfer/engine.h"
#include "ui/listen.h"
#include "ui/main_window.h"
#include "ui/platform.h"
#include "ui/playback_dialog.h"
#include "ui/single_instance.h"
#include "ui/termination.h"

namespace {

constexpr char kUsage[] =
    "usage: sonabox [LIBRARY.SBX]\n"
    "       sonabox --version\n";

int refuse(const QString& text) {
  sbx::ui::message_box(nullptr, text, sbx::ui::box_caption(), sbx::ui::kMbIconHand);
  return 0;
}

QIcon program_icon() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128}) {
    icon.addPixmap(QPixmap::fromImage(sbx::resources::draw_sonatek_icon(size)));
  }
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("sonabox %s\n", SBX_VERSION);
    return 0;
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  QApplication application(argc, argv);
  // What Qt leaves of the command line once it has taken its own options:
  // at most one library, named by the bytes the file system knows it by.
  std::optional<std::string> given;
  if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '\0'))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) given = sbx::ui::absolute_path(argv[1]);
  QApplication::setStyle(QStringLiteral("Fusion"));
  QApplication::setWindowIcon(program_icon());
  QApplication::setApplicationName(QStringLiteral("sonabox"));
  QApplication::setDesktopFileName(QStringLiteral("sonabox"));

  const sbx::ui::TerminationWatch termination;
  const sbx::ui::SingleInstance instance(sbx::ui::instance_lock_path());
  if (instance.outcome() == sbx::ui::SingleInstance::Outcome::running) {
    // The running copy opens the file instead; when it takes none, the
    // refusal as without a file.
    if (given && sbx::ui::hand_over(sbx::ui::instance_server_path(), *given)) return 0;
    return refuse(
        QCoreApplication::translate("Startup", "Cannot invoke The Sonabox Library multiple times."));
  }

  std::unique_ptr<sbx::Engine> engine;
  try {
    engine = std::make_unique<sbx::Engine>();
  } catch (const std::bad_alloc&) {
    return refuse(QCoreApplication::translate("Startup", "Insufficient memory."));
  }
  engine->codec.stop_request = &sbx::ui::TerminationWatch::requested();
  // sbxtool may list, check and extract from the library this program has
  // open, while it is not changing it.
  engine->sharing = sbx::Sharing::readers_welcome;
  // The sound output outlives the window, which plays through it.
  sbx::audio::OutputVolume volume;
  sbx::audio::MediaControl media(volume);
  std::unique_ptr<sbx::ui::MainWindow> window;
  try {
    window = std::make_unique<sbx::ui::MainWindow>(*engine,
                                                   [&volume](std::uint32_t levels) { volume.set(levels); });
  } catch (const std::exception&) {
    return refuse(QCoreApplication::translate("Startup", "Startup creation error."));
  }
  window->set_listen_handler([&window, &media] { sbx::ui::listen(*window, media); });
  window->set_player([&media](QWidget* owner, const std::string& wave_path) {
    (void)sbx::ui::play_record(owner, owner, media, wave_path);
  });
  window->set_sound_output(media);
  window->show();
  window->setFocus(Qt::OtherFocusReason);
  // Only the copy that holds the lock listens for later copies' files.
  std::unique_ptr<sbx::ui::HandOverServer> door;
  if (instance.outcome() == sbx::ui::SingleInstance::Outcome::first) {
    door = std::make_unique<sbx::ui::HandOverServer>(sbx::ui::instance_server_path(),
                                                     [&window](const std::string& path) {
                                                       window->open_given_library(path);
                                                       if (window->isMinimized()) window->showNormal();
                                                       window->raise();
                                                       window->activateWindow();
                                                     });
  }
  if (given) window->open_given_library(*given);
  return QApplication::exec();
}

/*
 * Opens the settings as an INI file in the user's generic configuration folder.
 */
#include "ui/settings.h"

#include <QStandardPaths>

namespace sbx::ui {

QString settings_path() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/sonabox/sonabox.conf");
}

// Each caller owns a separate object, whose destruction writes pending changes.
std::unique_ptr<QSettings> open_settings() {
  return std::make_unique<QSettings>(settings_path(), QSettings::IniFormat);
}

}  // namespace sbx::ui

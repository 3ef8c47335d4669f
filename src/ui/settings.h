// What the program remembers from one start to the next (the list's place
// and column widths, its check boxes): a file in the user's configuration
// folder, ~/.config/sonabox/sonabox.conf where XDG_CONFIG_HOME is not set.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

namespace sbx::ui {

[[nodiscard]] QString settings_path();
[[nodiscard]] std::unique_ptr<QSettings> open_settings();

}  // namespace sbx::ui

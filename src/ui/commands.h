// The command numbers the main window knows, and the keys that post them,
// under the name the window's code gives them. They are kept with the menu
// they number (resources/commands.h), below the window.
#pragma once

#include "resources/commands.h"

namespace sbx::ui {
namespace command = sbx::command;
}  // namespace sbx::ui

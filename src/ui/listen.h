// Listen: the current record, expanded into a listening copy in the current
// directory, played in the playback dialog and deleted again.
#pragma once

#include "audio/media_control.h"

namespace sbx::ui {

class MainWindow;

// Does nothing without a current record. Creates the copy only under a name
// that no file has, so no file it did not make is overwritten or deleted.
void listen(MainWindow& window, audio::MediaControl& media);

}  // namespace sbx::ui

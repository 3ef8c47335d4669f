#include "codec/progress.h"

#include <cstdio>

namespace sbx {

std::string progress_line(double done, double total) {
  // A total of 0 or less cannot give a share; count it as done.
  const double percent = total > 0 ? done / total * 100.0 : 100.0;
  char line[64];
  std::snprintf(line, sizeof line, "%1.0f%% complete", percent);
  return line;
}

}  // namespace sbx

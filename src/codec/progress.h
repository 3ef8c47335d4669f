#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sbx {

// Where a long operation sends its one-line progress text. May be empty.
using ProgressSink = std::function<void(std::string_view line)>;

// The progress line for done out of total: "%1.0f%% complete".
std::string progress_line(double done, double total);

}  // namespace sbx

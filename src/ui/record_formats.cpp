#include "ui/record_formats.h"

#include "store/library.h"
#include "store/record_text.h"
#include "transfer/engine.h"

namespace sbx::ui {

namespace {

// More headers than a library holds, with their edits: beyond, the oldest
// knowledge is of no more use than the rest, and all of it goes.
constexpr std::size_t kMostKnown = 1000;

}  // namespace

const recording::RecordingFormat& RecordFormats::of(const RecordHeader& record) {
  LibraryState& library = engine_.library;
  Key key{library.is_open() ? library.handle.path() : std::string(), record.bytes()};
  const auto found = known_.find(key);
  if (found != known_.end()) return found->second;
  if (known_.size() >= kMostKnown) known_.clear();
  // The engine has read every record of the index as it was rebuilt: the
  // window asks it rather than reading the record's start again.
  recording::RecordingFormat format =
      library.is_open()
          ? engine_.known.of(engine_.codec, library.handle, record)
          : recording::format_from_stored_header(record.wave(), recording::WalkFault::record_damaged);
  return known_.emplace(std::move(key), std::move(format)).first->second;
}

recording::FormatTexts format_texts(const RecordHeader& record, const recording::RecordingFormat& format) {
  recording::FormatTexts texts = recording::describe_format(format);
  if (format.walk == recording::WalkSource::chunks) return texts;
  const RecordTexts stored = describe_record(record);
  texts.bits = stored.bits;
  texts.rate = stored.rate;
  texts.length = stored.length;
  return texts;
}

}  // namespace sbx::ui

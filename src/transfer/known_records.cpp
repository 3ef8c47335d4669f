/*
 * Answers what format a record has from a map keyed by its header bytes, so that the stream is
 * read only for a key not met before. refresh rebuilds the map for one list of records and sets
 * slots_ to point into it, slot then answers by index without reading, and of reads on a miss but
 * keeps nothing. Since slots_ points into known_, the two have to change together.
 */
#include "transfer/known_records.h"

#include <algorithm>
#include <utility>

#include "recording/record_reading.h"

namespace sbx {

KnownRecords::Key KnownRecords::key_of(const RecordHeader& record) {
  Key key = record.bytes();
  std::fill_n(key.begin() + layout::kDeleted, 2, std::uint8_t{0});
  std::fill_n(key.begin() + layout::kDescription, layout::kDescriptionSize, std::uint8_t{0});
  std::fill_n(key.begin() + layout::kKeyWords, layout::kKeyWordsSize, std::uint8_t{0});
  return key;
}

void KnownRecords::refresh(CodecContext& codec, File& library, std::span<const RecordHeader> records) {
  std::map<Key, recording::RecordingFormat> kept;
  slots_.clear();
  slots_.reserve(records.size());
  for (const RecordHeader& record : records) {
    Key key = key_of(record);
    // kept is asked first: of two records with equal keys the second shares the entry of the
    // first, whose format may already have been moved out of known_.
    auto at = kept.find(key);
    if (at == kept.end()) {
      const auto old = known_.find(key);
      if (old != known_.end()) {
        at = kept.emplace(key, std::move(old->second)).first;
      } else {
        ++reads_;
        at = kept.emplace(key, recording::read_record_head(codec, library, record).recording.format).first;
      }
    }
    slots_.push_back(&at->second);
  }
  // The nodes of kept move with it: the pointers stay good.
  known_ = std::move(kept);
}

const recording::RecordingFormat& KnownRecords::slot(int index) const {
  // A negative index gets none_ as well.
  if (index < 0 || static_cast<std::size_t>(index) >= slots_.size()) return none_;
  return *slots_[static_cast<std::size_t>(index)];
}

recording::RecordingFormat KnownRecords::of(CodecContext& codec, File& library, const RecordHeader& record) {
  const auto found = known_.find(key_of(record));
  if (found != known_.end()) return found->second;
  return recording::read_record_head(codec, library, record).recording.format;
}

void KnownRecords::clear() {
  known_.clear();
  slots_.clear();
}

RecordFacts facts_of(const recording::RecordingFormat& format) {
  return {format.channels, format.valid_bits, format.sample_rate};
}

recording::TextProposals import_proposals(File& wave) {
  return recording::propose_texts(recording::read_wave_file(wave).recording.layout);
}

recording::TextProposals import_proposals(CodecContext& codec, File& library, const RecordHeader& record) {
  return recording::propose_texts(recording::read_record_whole(codec, library, record).recording.layout);
}

}  // namespace sbx

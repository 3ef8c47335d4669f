// What the engine knows of each record of the open library from the
// record's own bytes: its true format, worked out from the start of its
// stream (a head read) once, and kept while the parts of its header that
// tell it stay the same. Every rebuild of the index asks for the formats of
// the headers it loaded; a record already known is not read again, so an
// edit of a record's texts, a delete or a recall costs no read at all.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "platform/file.h"
#include "recording/format.h"
#include "recording/proposals.h"
#include "store/headers.h"
#include "store/library.h"

namespace sbx {

class KnownRecords {
 public:
  // Makes slot i's format that of records[i], reading the records not known
  // yet from library; forgets the records not among them.
  void refresh(CodecContext& codec, File& library, std::span<const RecordHeader> records);
  // The format of the slot of the last refresh; the stored header's fixed
  // places for a slot beyond it.
  [[nodiscard]] const recording::RecordingFormat& slot(int index) const;
  // The format of record, a header of the open library: as known, else read now.
  [[nodiscard]] recording::RecordingFormat of(CodecContext& codec, File& library, const RecordHeader& record);
  // Forgets everything: for another library.
  void clear();
  // How many head reads the refreshes made, for the tests.
  [[nodiscard]] std::size_t reads() const { return reads_; }

 private:
  // The header's bytes but for the ones an edit, a delete or a recall
  // writes: what tells where the record lies and what it restores.
  using Key = std::array<std::uint8_t, layout::kRecordHeaderSize>;
  static Key key_of(const RecordHeader& record);

  std::map<Key, recording::RecordingFormat> known_;
  std::vector<const recording::RecordingFormat*> slots_;
  recording::RecordingFormat none_;
  std::size_t reads_ = 0;
};

// The facts the search criteria judge, from a record's true format.
RecordFacts facts_of(const recording::RecordingFormat& format);

// The description and key words a .WAV file on the disk proposes (a file
// being added): its title and key words as its chunks carry them, before
// and behind the samples, fitted as typed text is; empty where it carries
// none. wave's position is not used.
recording::TextProposals import_proposals(File& wave);
// The same of a record of the open library, from its own chunks, read whole.
recording::TextProposals import_proposals(CodecContext& codec, File& library, const RecordHeader& record);

}  // namespace sbx

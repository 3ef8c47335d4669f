/*
 * Opens a library for reading for the length of one call and copies out what the catalog needs:
 * the headers first, then sample hashes with true formats, then loudness. The calls share one
 * library state, one set of buffers and one codec context, so a reader can serve only one call at
 * a time. The header pass returns the file's state with its records; the two later passes take
 * that state back as expected and do nothing on a file that differs. Their jobs are matched to
 * live headers by offset and packed size, and are filled in place.
 */
#include "catalog/library_reader.h"

#include <algorithm>
#include <cstring>

#include "codec/byte_io.h"
#include "codec/codec.h"
#include "recording/record_reading.h"
#include "store/library.h"

namespace sbx::catalog {

namespace {

constexpr std::size_t kReadChunk = 1 << 16;

// What the store's open needs, made once.
struct Opening {
  LibraryState library;
  SearchCriteria criteria;  // "all": a notice of no matches means nothing here
  std::vector<std::uint8_t> transfer = std::vector<std::uint8_t>(kTransferSize);
};

// Opens the library for looking only, sharing it with every program that
// welcomes readers; closed again when this goes.
class LookingAt {
 public:
  // A failed open is kept in status_, so the caller has to test status() before it touches the
  // shared library state.
  LookingAt(Opening& opening, const std::string& path) : opening_(opening) {
    status_ = open_library(opening.library, opening.criteria, opening.transfer.data(), Sharing::reading, path,
                           "", Access::read_only);
  }
  // The open may have failed, so there may be nothing to close. Closing here also leaves the
  // shared state free for the next call on every return path.
  ~LookingAt() {
    if (opening_.library.is_open()) close_library(opening_.library);
  }
  // A copy would close the library while the other object still reads from it.
  LookingAt(const LookingAt&) = delete;
  LookingAt& operator=(const LookingAt&) = delete;
  [[nodiscard]] const Status& status() const { return status_; }

 private:
  Opening& opening_;
  Status status_;
};

// The text is tested before the cause, so a file that is no library is reported as such whatever
// cause comes with it. A failure that fits neither test counts as unreadable.
ReadOutcome outcome_of(const Status& status) {
  if (status.ok()) return ReadOutcome::read;
  if (status.text == text::kNotALibrary) return ReadOutcome::not_library;
  if (status.cause == Cause::in_use) return ReadOutcome::in_use;
  return ReadOutcome::unreadable;
}

}  // namespace

struct LibraryReader::Parts {
  Opening opening;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadChunk);
  CodecContext codec;
};

LibraryReader::LibraryReader() : parts_(std::make_unique<Parts>()) {}
// Defined here because unique_ptr needs the complete type of Parts to destroy it.
LibraryReader::~LibraryReader() = default;

LibraryFacts LibraryReader::read_headers(const std::string& path) {
  LibraryFacts facts;
  const LookingAt open(parts_->opening, path);
  if (open.status().failed()) {
    facts.outcome = outcome_of(open.status());
    return facts;
  }
  const LibraryState& library = parts_->opening.library;
  facts.outcome = ReadOutcome::read;
  facts.state = library.handle.state();
  facts.damaged = library.damaged();
  // These point into the library's own slots, so they are good only while open lives; the facts
  // returned hold copies.
  std::vector<const RecordHeader*> live;
  for (int i = 0; i < library.loaded_count; ++i) {
    if (!library.slot(i).is_deleted()) live.push_back(&library.slot(i));
  }
  // Slots need not be in file order. Sorting by offset makes the records and the hash below follow
  // the file: slots at 900, 100 and 500 are taken as 100, 500, 900.
  std::sort(live.begin(), live.end(),
            [](const RecordHeader* a, const RecordHeader* b) { return a->offset() < b->offset(); });
  FingerprintHash headers;
  for (const RecordHeader* header : live) {
    RecordFacts record;
    record.offset = header->offset();
    record.packed_size = header->packed_size();
    const WaveHeader wave = header->wave();
    std::copy(wave.bytes().begin(), wave.bytes().end(), record.wave.begin());
    record.description = latin1_to_utf8(header->description());
    record.key_words = latin1_to_utf8(header->key_words());
    record.file_name = name_to_utf8(header->file_name());
    // The header's raw bytes are hashed, not the converted texts, so a change in a field that is
    // not copied out also changes headers_hash.
    headers.add(header->bytes());
    facts.records.push_back(std::move(record));
  }
  facts.headers_hash = headers.value();
  return facts;
}

bool LibraryReader::fingerprint(const std::string& path, const FileState& expected,
                                std::vector<FingerprintJob>& jobs) {
  const LookingAt open(parts_->opening, path);
  if (open.status().failed()) return false;
  LibraryState& library = parts_->opening.library;
  File& file = library.handle;
  // Taken from the open handle rather than the path, so the file checked is the one that is read
  // below.
  const FileState now = file.state();
  if (now.identity != expected.identity || now.length != expected.length ||
      now.modified_ns != expected.modified_ns) {
    return false;
  }
  const std::int64_t length = library.file_length;
  std::vector<std::uint8_t>& buffer = parts_->buffer;
  std::vector<const RecordHeader*> live;
  for (int i = 0; i < library.loaded_count; ++i) {
    if (!library.slot(i).is_deleted()) live.push_back(&library.slot(i));
  }
  for (FingerprintJob& job : jobs) {
    const auto header = std::find_if(live.begin(), live.end(), [&job](const RecordHeader* record) {
      return record->offset() == job.offset && record->packed_size() == job.packed_size;
    });
    // The format does not depend on the sample data being whole. A job with no live header keeps
    // an empty format but can still get a fingerprint if its bytes lie within the file.
    if (header != live.end()) {
      const recording::RecordReading head = recording::read_record_head(parts_->codec, file, **header);
      const recording::RecordingFormat& format = head.recording.format;
      job.format = TrueFormat{format.channels, format.bits_per_sample, format.sample_rate, format.seconds};
    }
    // Both parts are widened before the addition, since an offset near the top of 32 bits plus the
    // header size would overflow.
    const std::int64_t data =
        static_cast<std::int64_t>(job.offset) + static_cast<std::int64_t>(layout::kRecordHeaderSize);
    // The job is left with done false. A packed size of 0 passes, and its fingerprint then covers
    // the 44 wave bytes alone.
    if (job.packed_size < 0 || data + job.packed_size > length) continue;
    FingerprintHash hash;
    hash.add(job.wave);
    std::int64_t left = job.packed_size;
    std::int64_t at = data;
    bool whole = true;
    while (left > 0) {
      // A stream of 150000 bytes is read as 65536, 65536 and 18928.
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kReadChunk));
      const std::int64_t got = file.read_fully_at(at, buffer.data(), want);
      // A short read drops the whole job, because a hash of part of the stream would pass for that
      // of another record.
      if (got != static_cast<std::int64_t>(want)) {
        whole = false;
        break;
      }
      hash.add({buffer.data(), want});
      at += static_cast<std::int64_t>(want);
      left -= static_cast<std::int64_t>(want);
    }
    if (!whole) continue;
    job.fingerprint = hash.value();
    job.done = true;
  }
  return true;
}

bool LibraryReader::measure_loudness(const std::string& path, const FileState& expected,
                                     std::vector<FingerprintJob>& jobs, const std::atomic<bool>* stop) {
  // Tested before the open, so a batch with nothing left to measure never touches the file; it
  // returns true without comparing its state.
  const bool wanted = std::any_of(jobs.begin(), jobs.end(), [](const FingerprintJob& job) {
    return job.wants_loudness && !job.loudness;
  });
  if (!wanted) return true;
  const LookingAt open(parts_->opening, path);
  if (open.status().failed()) return false;
  LibraryState& library = parts_->opening.library;
  const FileState now = library.handle.state();
  if (now.identity != expected.identity || now.length != expected.length ||
      now.modified_ns != expected.modified_ns) {
    return false;
  }
  for (FingerprintJob& job : jobs) {
    if (!job.wants_loudness || job.loudness) continue;
    // Stopping still returns true: the results so far stand, and the jobs not reached keep an
    // empty loudness.
    if (stop != nullptr && stop->load()) break;
    // The first live slot with the job's offset and size is measured. If there is none, the job's
    // loudness stays empty.
    for (int i = 0; i < library.loaded_count; ++i) {
      const RecordHeader& header = library.slot(i);
      if (header.is_deleted() || header.offset() != job.offset || header.packed_size() != job.packed_size) {
        continue;
      }
      job.loudness = measure_record_loudness(parts_->codec, library.handle, header, stop);
      break;
    }
  }
  return true;
}

}  // namespace sbx::catalog

// A record's .WAV bytes written as a FLAC file, losslessly: its samples,
// its description and key words as the Vorbis comments TITLE and KEYWORDS,
// and its other chunks as APPLICATION blocks "riff", one for each chunk, as
// the FLAC tools keep foreign metadata, so that decoding the FLAC with them
// gives the .WAV back byte for byte. FLAC.md describes the layout.
//
// The bytes come piece by piece (the record's 44 bytes, then its expanded
// stream) and nothing reaches the output before the format chunk has been
// read: a record FLAC cannot hold is refused with nothing written.
//
// libFLAC does the encoding rather than libsndfile: libsndfile writes
// neither APPLICATION blocks nor the encoder's compression level, and
// cannot tell the encoder the length to come, which the seek table needs.
#pragma once

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"

namespace sbx::formats {

struct FlacTags {
  std::string title;     // UTF-8; no comment when empty
  std::string keywords;  // UTF-8; no comment when empty
};

struct FlacResult {
  // Empty on success; else the text for the person, such as "This record
  // cannot be written as FLAC: its samples are floating point. Extract it
  // as a .WAV file.", or a failed write.
  std::string error;
  bool refused = false;  // FLAC cannot hold the record; nothing was written
  // Empty when the .WAV's whole layout was kept; else what the FLAC leaves
  // out (its samples are always whole).
  std::string dropped;

  [[nodiscard]] bool ok() const { return error.empty(); }
};

// The refusal FLAC gives a record, as far as the .WAV bytes in head (the
// record's first 44 bytes, say) show it: the error text, or empty when
// head shows nothing FLAC cannot hold.
std::string flac_refusal(std::span<const std::uint8_t> head);

class FlacWriter {
 public:
  // Writes to output from its current position on. Output that can seek
  // must be open for reading as well (as File::create_new and OutputFile
  // open it): the blocks are checked and moved in place at the end. Output
  // that cannot seek (a FIFO) gets the samples and tags only: the chunks
  // behind the samples would have to go back in front of them.
  FlacWriter(File& output, FlacTags tags);
  ~FlacWriter();
  FlacWriter(const FlacWriter&) = delete;
  FlacWriter& operator=(const FlacWriter&) = delete;

  // The next piece of the .WAV. After a failed result every later call
  // gives the same result.
  FlacResult put(std::span<const std::uint8_t> bytes);
  // The end of the .WAV: the last frames, the chunks behind the samples,
  // the stream's own summary.
  FlacResult finish();

 private:
  struct Encoder;

  FlacResult fail(std::string text, bool refused);
  FlacResult take_header(std::span<const std::uint8_t>& bytes);
  FlacResult take_chunks(std::span<const std::uint8_t>& bytes);
  FlacResult start_samples();
  FlacResult take_samples(std::span<const std::uint8_t>& bytes);
  FlacResult encoding_failed();
  void take_trailing(std::span<const std::uint8_t>& bytes);
  bool trailing_is_whole_chunks() const;
  bool write_trailing_blocks(const std::vector<std::vector<std::uint8_t>>& blocks);
  void drop(const std::string& what);

  enum class Phase { header, chunks, samples, trailing, done };

  File& output_;
  FlacTags tags_;
  bool seekable_ = false;
  Phase phase_ = Phase::header;
  FlacResult result_;

  std::vector<std::uint8_t> pending_;  // a header or chunk being gathered
  std::uint32_t riff_size_ = 0;
  std::int64_t seen_ = 0;  // .WAV bytes taken so far
  // Chunks before the samples, each whole with its header and pad byte.
  std::vector<std::vector<std::uint8_t>> leading_;
  std::int64_t leading_bytes_ = 0;
  std::vector<std::uint8_t> fmt_;  // the format chunk's content
  std::uint32_t data_size_ = 0;
  std::int64_t data_left_ = 0;
  std::vector<std::uint8_t> trailing_;
  bool keep_layout_ = true;
  std::int64_t skip_ = 0;  // bytes of a chunk too large to keep, still to pass over

  unsigned channels_ = 0;
  unsigned sample_bytes_ = 0;
  unsigned shift_ = 0;  // bits below the valid ones in each container
  bool low_bits_used_ = false;
  std::vector<std::uint8_t> partial_frame_;
  std::vector<std::int32_t> samples_;
  std::unique_ptr<Encoder> encoder_;
};

}  // namespace sbx::formats

// What a record of a library is, from its own bytes: the stored 44-byte
// header followed by its stream, expanded in memory, never into a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"
#include "platform/file.h"
#include "recording/format.h"
#include "store/headers.h"

namespace sbx::recording {

// The most of a record's start a head read expands: a record whose samples
// begin later is known by its stored header.
inline constexpr std::size_t kHeadReadLimit = std::size_t{1} << 20;
// The most of the bytes behind the samples a whole read keeps; chunks
// beyond are not read (the layout's tail_fault says cut_short).
inline constexpr std::size_t kTailReadLimit = std::size_t{16} << 20;

struct RecordReading {
  Recording recording;
  // The stream could not be read whole: cut short in the file, damaged,
  // or a read failed (a whole read only; a head read stops early anyway).
  bool damaged = false;
  // A whole read: the length of the .WAV file the record gives back.
  std::int64_t file_size = 0;
};

// The record's true format from the start of its stream, expanded in
// memory only as far as the data chunk's header (at most kHeadReadLimit
// bytes): what the list, the panel, the criteria and the playback need.
// The data size is the one declared; where the samples run to the end (a
// streamed size of 0 or 0xFFFFFFFF), the stream's restored length is told
// from its shape, without expanding it. library's position is not used.
RecordReading read_record_head(CodecContext& codec, File& library, const RecordHeader& record);

// The record read whole: the chunks behind the samples too (titles, key
// words, markers), for the details of one record and the proposals. The
// samples themselves are expanded but not kept.
RecordReading read_record_whole(CodecContext& codec, File& library, const RecordHeader& record);

// A .WAV file on the disk (one being added, a listening copy) known
// whole without reading its samples: its start, up to kHeadReadLimit
// bytes, and the bytes behind its samples, up to kTailReadLimit. The walk
// falls back to the file's first 44 bytes where it fails; failed reads
// give record_damaged. file's position is not used.
RecordReading read_wave_file(File& file);

}  // namespace sbx::recording

/*
 * Works on a library held in memory: 256 bytes up front, then records, each a 256-byte header
 * followed by its data. A header carries its deleted mark at byte 0, its own position at byte 2
 * and its data size at byte 6, and both walks go on only while the stored position matches the
 * real one. live_records collects what must survive, while reference_pack slides the kept records
 * down over the deleted ones in a copy.
 */
#include "support/reference_pack.h"

#include <algorithm>
#include <cstring>

#include "codec/progress.h"

namespace sbx::testing {

namespace {

// The value passes through int32 so that FF FF FF FF reads as -1, which the size checks refuse.
std::int64_t get32(const Bytes& b, std::size_t at) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
      (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24));
}

}  // namespace

std::vector<Bytes> live_records(const Bytes& library) {
  std::vector<Bytes> records;
  const auto length = static_cast<std::int64_t>(library.size());
  std::int64_t position = 256;
  while (position + 256 <= length) {
    const auto at = static_cast<std::size_t>(position);
    if (get32(library, at + 2) != position) break;
    const std::int64_t size = get32(library, at + 6);
    if (size < 0 || position + 256 + size > length) break;
    if (!(library[at] == 1 && library[at + 1] == 0)) {
      Bytes record(library.begin() + position, library.begin() + position + 256 + size);
      // A pack rewrites the offset of a record it moves, so lists from before and after could not
      // match with it left in.
      std::fill_n(record.begin() + 2, 4, 0);
      records.push_back(std::move(record));
    }
    position += 256 + size;
  }
  std::sort(records.begin(), records.end());
  return records;
}

PackResult reference_pack(const Bytes& library) {
  // The plain algorithm on bytes in memory: the same walk, chunks and
  // progress lines as the file version, and the bytes from a break kept.
  PackResult result;
  Bytes file = library;
  const auto length = static_cast<std::int64_t>(file.size());
  // Goes front to back in chunks of at most 10000, one progress line each: 25000 bytes give 10000,
  // 10000 and 5000. The target never lies beyond the source, so no unread byte is overwritten.
  auto move = [&](std::int64_t from, std::int64_t to, std::int64_t count) {
    while (count != 0) {
      const std::int64_t chunk = std::min<std::int64_t>(count, 10000);
      count -= chunk;
      std::memmove(&file[static_cast<std::size_t>(to)], &file[static_cast<std::size_t>(from)],
                   static_cast<std::size_t>(chunk));
      from += chunk;
      to += chunk;
      result.lines.push_back(progress_line(static_cast<double>(to), static_cast<double>(length)));
    }
  };
  std::int64_t write_at = 256;
  std::int64_t position = 256;
  int kept = 0;
  while (position < length) {
    const auto at = static_cast<std::size_t>(position);
    const bool whole = position + 256 <= length && get32(file, at + 2) == position;
    // From a header that does not match, or once 100 records are kept, the rest moves down in one
    // piece, deleted records included.
    if (!whole || kept == 100) {
      move(position, write_at, length - position);
      write_at += length - position;
      break;
    }
    const std::int64_t size = get32(file, at + 6);
    const bool sound = size >= 0 && position + 256 + size <= length;
    const bool deleted = file[at] == 1 && file[at + 1] == 0;
    if (deleted && sound) {
      position += 256 + size;
      continue;
    }
    ++kept;
    // With a size that is negative or runs past the end, the data is taken to reach the end of the
    // file, and the walk stops after it. This holds for a record marked deleted too.
    const std::int64_t data_size = sound ? size : length - position - 256;
    Bytes header(file.begin() + position, file.begin() + position + 256);
    // Stores the new position, lowest byte first: a record that lands at 512 gets 00 02 00 00.
    for (int i = 0; i < 4; ++i)
      header[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(write_at >> (8 * i));
    std::copy(header.begin(), header.end(), file.begin() + write_at);
    write_at += 256;
    move(position + 256, write_at, data_size);
    write_at += data_size;
    if (!sound) break;
    position += 256 + size;
  }
  file.resize(static_cast<std::size_t>(write_at));
  result.file = std::move(file);
  return result;
}

}  // namespace sbx::testing

#include <algorithm>

#include "store/library.h"

namespace sbx {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);

// Moves count bytes from read_at to write_at (write_at <= read_at) through
// the transfer buffer, reporting progress after each chunk.
void move_bytes(File& file, std::uint8_t* buffer, std::int64_t read_at, std::int64_t write_at,
                std::int64_t count, std::int64_t file_length, const ProgressSink& progress) {
  while (count != 0) {
    const std::int64_t chunk = std::min<std::int64_t>(count, kTransferSize);
    count -= chunk;
    file.seek(read_at);
    file.read_fully(buffer, static_cast<std::size_t>(chunk));
    read_at += chunk;
    file.seek(write_at);
    file.write(buffer, static_cast<std::size_t>(chunk));
    write_at += chunk;
    if (progress) progress(progress_line(static_cast<double>(write_at), static_cast<double>(file_length)));
  }
}

}  // namespace

void mark_current_deleted(Engine& engine) {
  LibraryState& library = engine.library;
  library.current.set_deleted(1);
  store_current_header(library);
  rebuild_index(engine, library.current.offset());
}

void commit_current_edit(Engine& engine) {
  LibraryState& library = engine.library;
  store_current_header(library);
  rebuild_index(engine, library.current.offset());
}

void recall_deleted(Engine& engine) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  const std::int32_t keep = library.current.offset();
  const std::int64_t length = file.length();
  file.seek(0);
  file.read_fully(library.scratch.bytes().data(), layout::kLibraryHeaderSize);

  std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  while (position < length) {
    file.seek(position);
    const std::int64_t got = file.read_fully(library.current.data(), layout::kRecordHeaderSize);
    const ChainLink link = check_link(library.current, position, got, length);
    if (!link.header_whole) break;
    if (library.current.deleted() == 1) {
      library.current.set_deleted(0);
      store_current_header(library);
    }
    if (!link.size_sound) break;
    position = link.next;
  }
  rebuild_index(engine, keep);
}

// Compacts the file in place: every kept byte is read before anything is
// written over it, since the write position never passes the read position.
// Where the chain of records breaks, everything from the break to the end of
// the file is kept as it is, behind the compacted records: bytes that
// cannot be read as records are never thrown away.
void pack_library(Engine& engine, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  std::uint8_t* buffer = engine.codec.reader.buffer();
  const std::int64_t length = file.length();
  file.seek(0);
  file.read_fully(library.scratch.bytes().data(), layout::kLibraryHeaderSize);

  std::int64_t write_at = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  std::int64_t position = write_at;
  while (position < length) {
    file.seek(position);
    const std::int64_t got = file.read_fully(library.current.data(), layout::kRecordHeaderSize);
    const ChainLink link = check_link(library.current, position, got, length);
    if (!link.header_whole) {
      move_bytes(file, buffer, position, write_at, length - position, length, progress);
      write_at += length - position;
      break;
    }
    if (library.current.deleted() != 0 && link.size_sound) {
      position = link.next;
      continue;
    }
    const std::int64_t data_at = position + kHeaderSize;
    const std::int64_t data_size = link.size_sound ? library.current.packed_size() : length - data_at;
    library.current.set_offset(static_cast<std::int32_t>(write_at));
    file.seek(write_at);
    file.write(library.current.data(), layout::kRecordHeaderSize);
    write_at += kHeaderSize;
    move_bytes(file, buffer, data_at, write_at, data_size, length, progress);
    write_at += data_size;
    if (!link.size_sound) break;
    position = link.next;
  }
  file.truncate(write_at);
  rebuild_index(engine, 0);
}

}  // namespace sbx

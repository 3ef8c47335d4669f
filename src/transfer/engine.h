// What a program works on, made once at its start and handed to whoever
// needs it: the one open library, its search criteria and the codec. The
// store knows nothing of the codec's state; the operations here hand each
// store function the parts it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "codec/progress.h"
#include "store/library.h"
#include "store/status.h"
#include "store/verify.h"
#include "transfer/known_records.h"

namespace sbx {

struct Engine {
  // Each rebuild of the index, whoever asks for it, learns the records'
  // true formats here (known), and the criteria judge by them.
  Engine() {
    library.facts_source = [this](std::span<const RecordHeader> records, std::span<RecordFacts> facts) {
      known.refresh(codec, library.handle, records);
      for (std::size_t i = 0; i < records.size(); ++i) facts[i] = facts_of(known.slot(static_cast<int>(i)));
    };
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&&) = delete;
  Engine& operator=(Engine&&) = delete;
  ~Engine() = default;

  LibraryState library;
  SearchCriteria criteria;
  CodecContext codec;
  // How create_library and open_library share the library they open.
  Sharing sharing = Sharing::alone;
  // The true format of each record of the index (library's slots).
  KnownRecords known;
};

inline Status create_library(Engine& engine, const std::string& path, std::string_view title) {
  engine.known.clear();
  return create_library(engine.library, engine.criteria, engine.sharing, path, title);
}

// What an interruption left is put right through the codec's transfer
// buffer, which no stream uses while a library opens.
inline Status open_library(Engine& engine, const std::string& path, std::string_view title,
                           Access access = Access::read_write) {
  engine.known.clear();
  return open_library(engine.library, engine.criteria, engine.codec.reader.buffer(), engine.sharing, path,
                      title, access);
}

inline void close_library(Engine& engine) {
  close_library(engine.library);
  engine.known.clear();
}

inline int rebuild_index(Engine& engine, std::int32_t keep_offset) {
  return rebuild_index(engine.library, engine.criteria, keep_offset);
}

inline Status mark_current_deleted(Engine& engine) {
  return mark_current_deleted(engine.library, engine.criteria);
}

inline Status commit_current_edit(Engine& engine) {
  return commit_current_edit(engine.library, engine.criteria);
}

inline Status recall_deleted(Engine& engine) { return recall_deleted(engine.library, engine.criteria); }

[[nodiscard]] inline bool pack_library(Engine& engine, const ProgressSink& progress,
                                       Status* status = nullptr) {
  return pack_library(engine.library, engine.criteria, progress, status);
}

inline LibraryReport verify_library(Engine& engine) { return verify_library(engine.library, engine.codec); }

}  // namespace sbx

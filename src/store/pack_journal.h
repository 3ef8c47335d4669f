// Journals that earlier versions of the program kept beside a library while
// packing it (LIBRARY.packing): the next open still finishes such a pack.
// The program itself now keeps a pack's state inside the library (pack.h).
//
// Such a journal holds the plan (every stretch to move, with the rewritten
// headers) and two resume slots written in turn. Before each write to the
// library a slot named the place from which the pack can be finished; when
// a chunk was written over its own source, the slot carries the chunk's
// bytes as well. A slot torn by an interruption fails its checksum and the
// other slot, one step older, holds.
#pragma once

#include <string>

#include "platform/file.h"
#include "store/pack.h"

namespace sbx {

// The journal that an earlier version kept beside the library at library_path.
std::string pack_journal_path(const std::string& library_path);
// A regular file at path that is whole and provably such a journal;
// anything else under a journal's name is someone else's and is never touched.
bool is_pack_journal(const std::string& path);
// Removes such a journal beside the library, if there is one.
void remove_pack_journal(const std::string& library_path);

// Finishes a pack that an earlier version left unfinished, from the journal
// beside the library, and removes the journal; a journal that does not
// belong to this library is only removed. Returns false when a journal is
// there but the pack cannot be finished (a write fails); the library must
// then not be used, since it holds a half-moved record. buffer holds
// kTransferSize bytes. look_only: library is a view (File::begin_view); the
// journal is only read, and its notes go to a view of it in memory: neither
// it nor the library is written or removed. finished, if given, tells
// whether a pack was finished.
bool finish_interrupted_pack(File& library, std::uint8_t* buffer, bool look_only = false,
                             bool* finished = nullptr);

}  // namespace sbx

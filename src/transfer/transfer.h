// Moving recordings between .WAV files and the library: import as a new
// record, export of the current record, and the listening copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "codec/progress.h"
#include "formats/sound_kind.h"
#include "formats/tags.h"
#include "platform/file.h"
#include "platform/output_file.h"
#include "store/library.h"
#include "store/status.h"
#include "transfer/engine.h"

namespace sbx {

Status can_add_record(const Engine& engine);

// An import under way: the open .WAV file and the new record's header, its
// file name (the title shortened to fit) and the file's first 44 bytes. The
// record edit dialog puts the description and key words into header before
// finish_import writes it. checked is the file as it was opened: a record
// holds all of it, read while it stayed so, or the import fails.
//
// A sound file of another kind (FLAC, Ogg, MP3, AIFF, ...) is decoded into a
// .WAV file that no name leads to, in the library's folder, and that .WAV
// becomes the record: source is then the chosen file, kept open so that the
// change check looks at it, and wave the decoded .WAV once decode_import has
// made it. The record's file name is the chosen one with the extension .WAV;
// tags holds the file's own titles and key words, the proposals for its
// texts; header has the .WAV header the decoding is expected to give, and
// the one it gave once it has run.
struct ImportStart {
  File wave;
  Status status;
  RecordHeader header;
  FileState checked;
  formats::SoundKind kind = formats::SoundKind::wave;
  formats::SoundTags tags{};
  File source{};
  bool decoded = false;           // wave holds the decoded .WAV (or held it: it is closed once read)
  std::int64_t decoded_size = 0;  // the .WAV's bytes: expected until decoded
};

// Opens the .WAV file and prepares the new record's header. As the
// library's lifecycle has it, current holds a copy of it until the import
// ends (nothing shows it or writes it).
ImportStart begin_import(Engine& engine, const std::string& wav_path, std::string_view file_title);
// Decodes the sound file of an import of another kind than .WAV into a .WAV
// file with no name in folder, which wave then holds: progress hears the
// decoding, stop ends it (Cause::cancelled). The 2 GiB a record holds is
// checked against the decoded size, before anything is written and while
// decoding. A source that cannot be decoded fails with the decoder's
// reason, one that changed meanwhile with kWaveChanged. Nothing else is
// touched; an import of a .WAV, or one decoded already, succeeds as it is.
Status decode_import(ImportStart& import, const std::string& folder, const ProgressSink& progress,
                     const std::atomic<bool>* stop);
// The lines of one part of a longer task, from its own 0 to 100% to the
// whole's from to to: the decoding of a sound file is the first part of its
// import, the compression the rest.
ProgressSink part_of(ProgressSink whole, double from, double to);
inline constexpr double kDecodingShare = 40.0;
// A text made at run time (a decoder's reason) kept for as long as the
// program runs, for a Status to show.
std::string_view lasting_text(std::string text);
// The proposals for a new record's description and key words from its
// file's own tags, fitted as typed text: Latin-1 capitals, at most 39
// bytes; empty where the tags give none.
std::string proposed_description(const ImportStart& import);
std::string proposed_key_words(const ImportStart& import);
// Closes the file; current returns to the current record.
void cancel_import(Engine& engine, ImportStart& import);
// Appends import's header and the compressed rest of the file to the
// library. When a write fails (a full disk), or the file changes before it
// has all been read, the library is cut back to what it was.
Status finish_import(Engine& engine, ImportStart& import, const ProgressSink& progress);

// The bytes of import's file behind its first 44, as it was opened: what
// its stream must take, no more and no less.
std::int64_t wave_data_length(const ImportStart& import);
// Success while import's file is as it was opened (its length, the times
// of its last changes) and its name still leads to it; else the failure
// kWaveChanged (Cause::changed): it was written to, cut, grown, or
// replaced by another file under its name.
Status wave_unchanged(const ImportStart& import);

// The first free name SBAA.AAA .. SBZZ.ZZZ in directory ("" = current).
std::optional<std::string> make_listening_path(const std::string& directory = "");

// Free bytes on the volume that will hold the file at path, or -1.
std::int64_t drive_free_bytes(const std::string& path);
// The free bytes an export of record asks for: riff_size + 2048, bounded by
// what the record can give back.
std::int64_t export_space_needed(const RecordHeader& record);

enum class ExportCreation {
  replace,     // an existing file is replaced, once the new one is whole (a link: the file it leads to)
  create_new,  // an existing file is left alone and the open fails
  // A name the program chose in a folder it fills: whatever is under it is
  // replaced itself, a symbolic link never followed.
  replace_in_folder,
};

struct ExportOpen {
  OutputFile file;
  Status status;
};

// Prepares the output for the current record after the free-space test
// (for a regular file only). The open library itself is refused as an
// output, whatever name leads to it. "-" is standard output, written
// through as any name of the file it is open on.
ExportOpen open_export_file(const Engine& engine, const std::string& path,
                            ExportCreation creation = ExportCreation::replace);
// Writes the current record's 44 header bytes and its expanded data to
// output and puts it on the disk under its name. When a write fails, what
// the export made is removed and a file it was to replace is untouched.
Status export_current(Engine& engine, OutputFile& output, const ProgressSink& progress);
namespace text {
inline constexpr std::string_view kCannotAppendFlac =
    "A FLAC file cannot be written to a file open for appending (>>): write it to a file of its own or a "
    "pipe.";
}  // namespace text

// What FLAC cannot hold of record ("This record cannot be written as FLAC:
// its samples are floating point. Extract it as a .WAV file."), as far as
// its 44 header bytes show it; empty when it may be written as FLAC.
std::string flac_refusal_of(const RecordHeader& record);
// Writes the current record to output as export_current does, as a FLAC
// file of its samples, with its description and key words as the tags
// TITLE and KEYWORDS and its other chunks kept where FLAC holds them. A
// record FLAC cannot hold is refused (the refusal's text, Cause::none) and
// nothing is left of the output; what the FLAC leaves out of the .WAV's
// layout is a notice with its text.
Status export_current_flac(Engine& engine, OutputFile& output, const ProgressSink& progress);
// Whether a failure of export_current_flac is its refusal of what FLAC
// cannot hold (as opposed to a failed write).
bool is_flac_refusal(const Status& status);
void discard_listening_copy(const std::string& listening_path);

}  // namespace sbx

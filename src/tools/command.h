// What the commands of sbxtool share: the options the command line gave,
// the failure that ends a command, the library open for the length of one,
// and the texts a person types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/status.h"
#include "transfer/engine.h"

namespace sbx::tool {

inline constexpr int kSuccess = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// A failure that ends the command with its text on standard error.
struct CommandError {
  std::string text;
  int code = kFailed;
};

// Everything the command line can give; each command reads its own.
struct Options {
  std::string library;
  std::vector<std::string> waves;
  std::optional<std::string> description;
  std::optional<std::string> key_words;
  bool json = false;
  bool from_file_tags = false;
  bool loudness = false;  // list --json: worked out for each record
  bool all = false;
  unsigned jobs = 0;     // streams at a time; 0: one per core
  unsigned threads = 0;  // extract, verify: decoding threads for one record; 0: as many as pay
  int channels = 0;
  int bits = 0;
  int rate = 0;
  std::string offset_text;
  std::int64_t offset = 0;
  std::string input;
  std::string output;
  std::vector<std::string> folders;  // catalog add and remove
  std::vector<std::string> words;    // find
  std::optional<double> longer;      // find: seconds
  std::optional<double> shorter;
  long long limit = 0;  // find: at most so many records; 0 all
  std::string format;   // extract: "wav" or "flac"; empty: by the output's extension
};

std::string base_name(const std::string& path);

// What the system said of a failure, as a sentence, or nothing.
std::string reason(int error);

void fail_on(const Status& status);

// A text as its edit field takes it: Latin-1, capitals, at most 39 bytes;
// what names it in the error ("The description").
std::string typed_text(const std::string& utf8, const char* what);

// How a command uses the library: commands that only look at it also read
// a library they may not write to.
enum class Use { change, look };

class OpenLibrary {
 public:
  OpenLibrary(Engine& engine, const std::string& path, Use use = Use::change);
  ~OpenLibrary();
  OpenLibrary(const OpenLibrary&) = delete;
  OpenLibrary& operator=(const OpenLibrary&) = delete;

 private:
  Engine& engine_;
};

// Makes the live record whose header is at offset current.
void select_offset(Engine& engine, std::int64_t offset);

// The commands, by family. Each returns the exit code, or throws CommandError.
// Reading (reading_commands.cpp):
int run_list(Engine& engine, const Options& o);
int run_info(Engine& engine, const Options& o);
int run_verify(Engine& engine, const Options& o);
int run_extract(Engine& engine, const Options& o);
int run_extract_all(Engine& engine, const Options& o);
// Changing (changing_commands.cpp):
int run_new(Engine& engine, const Options& o);
int run_add(Engine& engine, const Options& o);
int run_edit(Engine& engine, const Options& o);
int run_delete(Engine& engine, const Options& o);
int run_recall(Engine& engine, const Options& o);
int run_pack(Engine& engine, const Options& o);
// Raw streams (stream_commands.cpp):
int run_stream(Engine& engine, const Options& o, bool compress);
// Salvage (salvage_command.cpp):
int run_salvage(const Options& o);
// The catalog of every library in the watched folders (catalog_commands.cpp):
int run_catalog_add(const Options& o);
int run_catalog_remove(const Options& o);
int run_catalog_list();
int run_catalog_scan();
int run_find(const Options& o);
int run_find_duplicates(const Options& o);
}  // namespace sbx::tool

// catalog_bench: the synthetic collection of bench/catalog.sh and the
// programs timed against the catalog's scan.
//
//   catalog_bench generate DIR LIBRARIES RECORDS   a collection of valid libraries
//   catalog_bench floor DIR                         the floor of the header pass: open every
//                                                   library and read its headers in chain order
//   catalog_bench reader DIR                        the catalog's reader alone: every library's
//                                                   headers read through the store's read-only open
//   catalog_bench headers CATALOG DIR               a first scan's header pass, into a new CATALOG
//   catalog_bench index CATALOG DIR ROUNDS          the index step that follows it, against the floor
//   catalog_bench analysis CATALOG ROUNDS           the analysis pass against the serial decoder
//                                                   over the same records, in turn
//   catalog_bench queries COUNT SEED                queries of one and three vocabulary words
//   catalog_bench sql LIMIT WORD...                 the statement find --limit LIMIT runs, values written in
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/scan.h"
#include "catalog/search.h"
#include "codec/codec.h"
#include "store/headers.h"
#include "support/wave.h"

namespace {

using namespace sbx;

// Words for both the generated records and the queries, so that a query made here can find records
// made here. The shortest have three letters, which queries relies on when it cuts up to two
// letters from the end.
constexpr const char* kVocabulary[] = {
    "RAIN",     "ROOF",    "THUNDER", "STORM", "WIND",    "GUST",    "BIRD",   "OWL",    "CROW",   "DOG",
    "BARK",     "CAT",     "DOOR",    "SLAM",  "CREAK",   "STEP",    "GRAVEL", "SNOW",   "ICE",    "CRACK",
    "FIRE",     "CRACKLE", "WATER",   "DRIP",  "SPLASH",  "RIVER",   "STREAM", "OCEAN",  "WAVE",   "SURF",
    "CAR",      "ENGINE",  "HORN",    "TRAIN", "WHISTLE", "BELL",    "CHURCH", "CLOCK",  "TICK",   "CROWD",
    "CHEER",    "CLAP",    "LAUGH",   "CHILD", "VOICE",   "WHISPER", "SHOUT",  "GLASS",  "BREAK",  "METAL",
    "CLANG",    "WOOD",    "KNOCK",   "PAPER", "RUSTLE",  "LEAVES",  "FOREST", "NIGHT",  "DAWN",   "SUNDOWN",
    "CITY",     "STREET",  "MARKET",  "CAFE",  "KITCHEN", "PAN",     "SIZZLE", "BUBBLE", "BOIL",   "KETTLE",
    "PHONE",    "RING",    "BEEP",    "ALARM", "SIREN",   "DRUM",    "GUITAR", "PIANO",  "ORGAN",  "FLUTE",
    "HUM",      "BUZZ",    "FLY",     "BEE",   "FROG",    "CRICKET", "INSECT", "HORSE",  "HOOF",   "COW",
    "SHEEP",    "GOAT",    "DUCK",    "GOOSE", "GULL",    "HARBOUR", "BOAT",   "ROPE",   "SAIL",   "ANCHOR",
    "DOWNPOUR", "DRIZZLE", "HAIL",    "SLEET", "FOG",     "MIST",    "ECHO",   "CAVE",   "TUNNEL", "BRIDGE",
    "LOW",      "HIGH",    "FAST",    "SLOW",  "DISTANT", "CLOSE",   "SOFT",   "LOUD",   "HEAVY",  "LIGHT",
};
constexpr std::size_t kWords = std::size(kVocabulary);

// A linear congruential generator whose sequence depends on the seed alone. The order of the calls
// is therefore part of the result: one more draw in generate or queries changes everything drawn
// after it.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    // The arithmetic wraps modulo 2^64, which is well defined for unsigned integers.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 31 bits, since the low bits of a generator with a power of two as modulus
    // repeat after short periods. The callers take remainders, which would show that.
    return static_cast<std::uint32_t>(state >> 33);
  }
  const char* word() { return kVocabulary[next() % kWords]; }
};

// Joins up to count words with spaces and stops before the text would pass max bytes. The same
// word may come more than once.
std::string words(Random& random, int count, std::size_t max) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string word = random.word();
    // The 1 stands for the space and is counted for the first word too, so the text stays below
    // max even without one.
    if (text.size() + word.size() + 1 > max) break;
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Builds each library in memory and writes it in one go. The random state runs on through all
// libraries from a fixed seed, so the same arguments draw the same recordings and texts.
int generate(const std::string& dir, int libraries, int records) {
  CodecContext codec;
  Random random{12345};
  std::vector<std::uint8_t> output;
  for (int l = 0; l < libraries; ++l) {
    // A hundred libraries to a folder: library 250 becomes d2/LIB00250.SBX.
    const std::string folder = dir + "/d" + std::to_string(l / 100);
    std::filesystem::create_directories(folder);
    char name[32];
    std::snprintf(name, sizeof name, "/LIB%05d.SBX", l);
    const LibraryHeader library = LibraryHeader::fresh();
    // The library header comes first, so from here on the size of the vector is the place of the
    // next record.
    std::vector<std::uint8_t> file(library.bytes().begin(), library.bytes().end());
    for (int r = 0; r < records; ++r) {
      // One record in a hundred is another's recording again.
      const std::uint32_t seed = random.next() % 100 == 0 ? random.next() % 50 : random.next();
      // The seed settles both length and samples, so equal seeds give equal recordings. Lengths
      // run from 64 to 383 samples: seed 7 gives 71, seed 327 gives 64 + 7 = 71 as well, but with
      // samples made from another seed.
      const testing::Bytes wave = testing::make_wave(
          {.channels = 1, .bits = 8, .rate = 11025, .samples = testing::test_samples(64 + seed % 320, seed)});
      // The first 44 bytes are the wave header, which goes into the record header below; only the
      // samples after it are compressed. The buffer is used again for each record, so only its
      // first stream.written bytes belong to this one.
      output.resize(compressed_bound(wave.size() - 44));
      const StreamResult stream = compress_memory(codec, {}, {wave.data() + 44, wave.size() - 44}, output);
      RecordHeader header;
      // Must be taken before the record is appended: a record stores its own position, and
      // read_chains ends a chain where the two differ.
      header.set_offset(static_cast<std::int32_t>(file.size()));
      header.set_packed_size(stream.written);
      WaveHeader::Bytes wave_bytes;
      std::copy_n(wave.begin(), 44, wave_bytes.begin());
      header.set_wave(WaveHeader(wave_bytes));
      header.set_description(words(random, 2 + static_cast<int>(random.next() % 3), layout::kMaxTypedText));
      header.set_key_words(words(random, 1 + static_cast<int>(random.next() % 3), layout::kMaxTypedText));
      std::string file_name = std::string(random.word()) + std::to_string(r) + ".wav";
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      for (char& c : file_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      write_field_text(header.file_name_field(), layout::kFileNameSize, file_name.substr(0, 19));
      // Header, then stream, with nothing between: the next record starts right after the packed
      // bytes, which is how a reader finds it.
      file.insert(file.end(), header.bytes().begin(), header.bytes().end());
      file.insert(file.end(), output.begin(), output.begin() + stream.written);
    }
    testing::write_bytes(folder + name, file);
  }
  return 0;
}

// Every *.sbx below dir, in the walk's order.
void walk(const std::string& dir, const std::function<void(const std::string&)>& take) {
  // A folder that can't be opened counts as empty, and the walk goes on with its siblings.
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  // The names are gathered and the folder closed before any subfolder is entered, so a deep tree
  // holds no chain of open descriptors.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    // Leaves out hidden names and with them "." and "..", which would make the recursion endless.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  // readdir gives no fixed order; sorting makes each pass over an unchanged tree visit the files
  // in the same order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir;
    path += '/';
    path += name;
    struct ::stat info {};
    // lstat does not follow links, so a link to a folder is not entered and can't lead the walk in
    // a circle.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      walk(path, take);
    } else if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".sbx") == 0) {
      take(path);
    }
  }
}

// Follows the chain of each library with one pread per header and skips the streams, doing no more
// than finding the next header requires. Returns the number of headers; a file that can't be
// opened adds none.
long read_chains(const std::string& dir) {
  long headers = 0;
  walk(dir, [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct ::stat info {};
    ::fstat(fd, &info);
    RecordHeader header;
    // The first record follows the 256 bytes of the library header. If its packed size is 100, the
    // next is looked for at 256 + 256 + 100 = 612.
    std::int64_t at = 256;
    // The chain ends at the first header that does not fit in the file, is read short, names
    // another position than its own or has a negative size. The size check also makes each step go
    // forward by at least 256, so the loop ends.
    while (at + 256 <= info.st_size && ::pread(fd, header.data(), 256, at) == 256 && header.offset() == at &&
           header.packed_size() >= 0) {
      ++headers;
      at += 256 + header.packed_size();
    }
    ::close(fd);
  });
  return headers;
}

int floor(const std::string& dir) {
  std::printf("%ld headers\n", read_chains(dir));
  return 0;
}

// Uses the same walk as read_chains, so the two differ only in how a library's headers are read.
// One reader serves all the files.
int reader_only(const std::string& dir) {
  catalog::LibraryReader reader;
  long records = 0;
  walk(dir, [&](const std::string& path) {
    records += static_cast<long>(reader.read_headers(path).records.size());
  });
  std::printf("%ld records\n", records);
  return 0;
}

int headers(const std::string& path, const std::string& dir) {
  // The write-ahead log and shared memory files of SQLite go with the database, since a log left
  // behind belongs to the old one. This comes before the open, so that the pass starts from an
  // empty catalog; files that do not exist are no matter.
  for (const char* tail : {"", "-wal", "-shm"}) ::unlink((path + tail).c_str());
  catalog::Catalog catalog = catalog::Catalog::open(path);
  catalog::LibraryReader reader;
  const catalog::ScanReport report = catalog::scan_headers(catalog, {dir}, reader, {});
  std::printf("%lld libraries read\n", static_cast<long long>(report.read));
  return 0;
}

// The steady clock is not moved by changes to the system time.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The analysis pass (fingerprints) against expanding every record's stream
// with the serial decoder, from the same files, one after the other.
int analysis(const std::string& path, int rounds) {
  catalog::Catalog catalog = catalog::Catalog::open(path);
  catalog::LibraryReader reader;
  // For each library its path and the offset and packed size of its records, read before the
  // timing so that the decoder's share contains no query.
  std::vector<std::pair<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>> libraries;
  {
    // The inner block ends the statement before the rounds begin to update the tables it reads.
    catalog::Statement rows = catalog.db().prepare(
        "SELECT l.path, r.offset, r.packed_size FROM libraries l JOIN records r ON r.library = l.id ORDER BY "
        "l.id, r.offset");
    while (rows.step()) {
      // The rows come ordered by library, so a comparison with the last path is enough to tell
      // where a new group starts.
      if (libraries.empty() || libraries.back().first != rows.text(0))
        libraries.push_back({rows.text(0), {}});
      libraries.back().second.emplace_back(rows.number(1), rows.number(2));
    }
  }
  CodecContext codec;
  std::vector<double> ratios;
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> restored;
  for (int round = 0; round < rounds; ++round) {
    // Undoes the analysis of the round before, outside the timed part, so that each round has all
    // the records to do again.
    catalog.db().run("UPDATE records SET fingerprint = NULL; UPDATE libraries SET analysed = 0");
    auto start = std::chrono::steady_clock::now();
    catalog::ScanReport report;
    catalog::analyse(catalog, reader, {}, report);
    const double analysed = seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (const auto& [library, records] : libraries) {
      File file = File::open_read(library);
      for (const auto& [offset, size] : records) {
        stream.resize(static_cast<std::size_t>(size));
        // The stream starts after the 256 bytes of the record header.
        file.read_fully_at(offset + 256, stream.data(), stream.size());
        restored.resize(expanded_bound(stream.size()));
        (void)expand_memory(codec, {}, stream, restored);
      }
    }
    const double decoded = seconds_since(start);
    // Above 1 the analysis is the faster: 2.0 s of decoding against 0.5 s of analysis gives 4.00.
    ratios.push_back(decoded / analysed);
    std::printf("round %d: analysis %.3f s, decoder %.3f s\n", round + 1, analysed, decoded);
  }
  // Sorted, the ends are the smallest and largest ratio. For an even number of rounds the median
  // taken is the upper of the middle two: the third of four.
  std::sort(ratios.begin(), ratios.end());
  std::printf("decoder time / analysis time: median %.2f (%.2f-%.2f)\n", ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
  return 0;
}

// The index step (every record placed in description order, and its texts
// into the trigram index, after the header pass, as the header pass leaves
// them) against the header pass's floor over the same tree, in turn.
int index_step(const std::string& path, const std::string& dir, int rounds) {
  catalog::Catalog catalog = catalog::Catalog::open(path);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    // Puts the catalog back to where the header pass leaves it, before the clock starts. The
    // 'delete-all' row is a command to FTS5 that empties the index, not text to store.
    catalog.db().run(
        "INSERT INTO record_text(record_text) VALUES('delete-all'); UPDATE libraries SET indexed = 0; "
        "UPDATE records SET position = NULL WHERE position IS NOT NULL; "
        "UPDATE settings SET value = 0 WHERE name = 'ordered'");
    auto start = std::chrono::steady_clock::now();
    catalog::ScanReport report;
    catalog::fill_text_index(catalog, {}, report);
    const double indexed = seconds_since(start);
    // The floor is measured anew in each round, so both times of a ratio come from the same moment
    // of the machine.
    start = std::chrono::steady_clock::now();
    (void)read_chains(dir);
    const double floor = seconds_since(start);
    // The other way round from analysis: here a smaller ratio is better, and 1.5 s over a floor of
    // 0.5 s gives 3.00.
    ratios.push_back(indexed / floor);
    std::printf("round %d: index step %.3f s, header floor %.3f s\n", round + 1, indexed, floor);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("index step / header floor: median %.2f (%.2f-%.2f)\n", ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
  return 0;
}

// Queries with even numbers have one word and odd ones three, so a count of 4 gives 1, 3, 1 and 3
// words. The same seed prints the same queries.
int queries(int count, std::uint64_t seed) {
  Random random{seed};
  for (int q = 0; q < count; ++q) {
    const int n = q % 2 == 0 ? 1 : 3;
    std::string line;
    for (int w = 0; w < n; ++w) {
      // Loses none, one or two letters at the end but keeps at least three, the least a trigram
      // index can look up: THUNDER may become "thund", RAIN at most "rai", and OWL stays whole.
      std::string word = random.word();
      // A part of a word, in small letters, as people type.
      word = word.substr(0, std::max<std::size_t>(3, word.size() - random.next() % 3));
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      line += (w ? " " : "") + word;
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// Writes text as an SQL literal, with each quote inside it doubled: DOG'S becomes 'DOG''S'.
std::string sql_text(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Takes the statement from plan_search and puts the values in place of its numbered parameters, so
// that what is printed can be run without binding anything.
int sql(const std::vector<std::string>& words, long limit) {
  catalog::SearchRequest request;
  request.words = words;
  request.limit = limit;
  const catalog::SearchPlan plan = catalog::plan_search(request);
  std::string statement = plan.sql;
  // Highest numbers first, so that ?1 is not taken for the start of ?12.
  std::vector<std::pair<int, std::string>> values;
  // Texts, numbers and reals share one numbering, so they are gathered in one list before sorting.
  // std::to_string gives reals six decimals: 0.5 is written 0.500000.
  for (const auto& [index, text] : plan.texts) values.emplace_back(index, sql_text(text));
  for (const auto& [index, value] : plan.numbers) values.emplace_back(index, std::to_string(value));
  for (const auto& [index, value] : plan.reals) values.emplace_back(index, std::to_string(value));
  // Sorting through reverse iterators gives descending order.
  std::sort(values.rbegin(), values.rend());
  for (const auto& [index, value] : values) {
    const std::string name = "?" + std::to_string(index);
    // Replaces each place where the parameter stands. The search goes on behind the value just put
    // in, so a value that contains the same name can't keep the loop running.
    for (std::size_t at = statement.find(name); at != std::string::npos;
         at = statement.find(name, at + value.size())) {
      statement.replace(at, name.size(), value);
    }
  }
  std::printf("%s;\n", statement.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The sizes count the command's own name, so generate with its three arguments makes four. A
  // known command with the wrong number of arguments matches nothing and ends at the usage line
  // with status 2.
  if (args.size() == 4 && args[0] == "generate")
    return generate(args[1], std::stoi(args[2]), std::stoi(args[3]));
  if (args.size() == 2 && args[0] == "floor") return floor(args[1]);
  if (args.size() == 2 && args[0] == "reader") return reader_only(args[1]);
  if (args.size() == 4 && args[0] == "index") return index_step(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "headers") return headers(args[1], args[2]);
  if (args.size() == 3 && args[0] == "analysis") return analysis(args[1], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "queries") return queries(std::stoi(args[1]), std::stoull(args[2]));
  // The limit comes before the words, and everything after it is a word; the size check asks for
  // at least one.
  if (args.size() >= 3 && args[0] == "sql") return sql({args.begin() + 2, args.end()}, std::stol(args[1]));
  std::fprintf(stderr, "usage: see the head of bench/catalog_bench.cpp\n");
  return 2;
}

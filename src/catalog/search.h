// The search over the whole catalog: every live record whose description,
// key words or file name hold all the words given, anywhere and as part of
// a word too, whatever their case. Words of three letters or more go
// through the trigram index; shorter ones are looked for in the texts of
// what that leaves (or of every record, when all words are short).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/fingerprint.h"
#include "catalog/sqlite.h"

namespace sbx::catalog {

struct SearchRequest {
  std::vector<std::string> words;  // UTF-8; each may hold several, split at spaces
  // On the true format, once worked out: a record whose format is not
  // known yet is not held back by these.
  std::optional<std::int64_t> channels;
  std::optional<std::int64_t> bits;
  std::optional<std::int64_t> rate;
  std::optional<double> longer;   // seconds
  std::optional<double> shorter;  // seconds
  std::int64_t limit = 0;         // 0: every match
};

struct FoundRecord {
  std::string library;  // the library's path
  std::int64_t offset = 0;
  std::string description;
  std::string key_words;
  std::string file_name;
  std::optional<std::int64_t> channels;
  std::optional<std::int64_t> bits;
  std::optional<std::int64_t> rate;
  std::optional<double> seconds;
  bool damaged = false;  // the library is
  bool offline = false;  // the library's folder is missing or on another device
};

// The words of texts, split at white space.
std::vector<std::string> words_of(const std::vector<std::string>& texts);

// The statement a search runs and the values bound to it, by number.
struct SearchPlan {
  std::string sql;
  std::vector<std::pair<int, std::string>> texts;
  std::vector<std::pair<int, std::int64_t>> numbers;
  std::vector<std::pair<int, double>> reals;
  int limit_at = 0;
  // The same search again in two statements, each row with its rank:
  // in_order, the records placed in description order (positions up to the
  // parameter ordered_at) in that order, through the text index when a word
  // is long enough for it, which a search stops reading once the first rank
  // fills its limit; others, the rest (placed after those, or not in the
  // text index yet), by rank and description, limited by limit_at.
  struct Ordered {
    std::string in_order;
    std::string others;
  };
  Ordered ordered;
  int ordered_at = 0;
};
SearchPlan plan_search(const SearchRequest& request);

// Best matches first: those whose description holds every word, then those
// that need the key words too, then the file name; within each, in
// description order (then library and offset). abandon, when given and
// set, ends the search early (the result is then of no use).
std::vector<FoundRecord> search(Database& db, const SearchRequest& request,
                                const std::atomic<bool>* abandon = nullptr);

// Records whose fingerprints are equal, in groups of two or more, across
// every library.
struct DuplicateGroup {
  Fingerprint fingerprint{};
  std::vector<FoundRecord> records;  // by library and offset
};
std::vector<DuplicateGroup> duplicates(Database& db);

// One search for a window: run on a thread of its own, with a connection of
// its own, and abandoned from any thread when a newer one replaces it.
class SearchQuery {
 public:
  SearchQuery(std::string catalog_path, SearchRequest request)
      : catalog_path_(std::move(catalog_path)), request_(std::move(request)) {}

  struct Result {
    bool abandoned = false;
    std::string error;  // empty when it ran
    std::vector<FoundRecord> records;
  };
  Result run();
  void abandon() { abandoned_.store(true); }

 private:
  std::string catalog_path_;
  SearchRequest request_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace sbx::catalog

#include "catalog/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <tuple>

namespace sbx::catalog {

namespace {

// The trigram index answers for a word of three characters or more.
constexpr std::size_t kTrigram = 3;

std::size_t characters(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(
      utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string quoted_phrase(const std::string& word) {
  std::string phrase = "\"";
  for (const char c : word) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  return phrase + "\"";
}

int stop_when_abandoned(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

FoundRecord found_from(const Statement& row) {
  FoundRecord found;
  found.library = row.text(0);
  found.offset = row.number(1);
  found.description = row.text(2);
  found.key_words = row.text(3);
  found.file_name = row.text(4);
  if (!row.is_null(5)) found.channels = row.number(5);
  if (!row.is_null(6)) found.bits = row.number(6);
  if (!row.is_null(7)) found.rate = row.number(7);
  if (!row.is_null(8)) found.seconds = row.real(8);
  found.damaged = row.number(9) != 0;
  found.offline = row.number(10) != 0;
  return found;
}

constexpr const char* kFoundColumns =
    "SELECT l.path, r.offset, r.description, r.key_words, r.file_name, r.channels, r.bits, r.rate, "
    "r.seconds, "
    "l.damaged, l.offline";

}  // namespace

std::vector<std::string> words_of(const std::vector<std::string>& texts) {
  std::vector<std::string> words;
  for (const std::string& text : texts) {
    std::size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      std::size_t end = at;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      if (end > at) words.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return words;
}

namespace {

constexpr const char* kEscape = " ESCAPE '\\'";

// A LIKE pattern that holds word anywhere: LIKE folds ASCII letters only,
// as lower() does, so it finds what instr(lower(text), word) finds, without
// making a lowered copy of every text.
std::string anywhere(const std::string& word) {
  std::string pattern = "%";
  for (const char c : word) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// The same search again for a search with a word the index answers: the
// records the index holds in description order as it gives them, with
// their ranks, and the others sorted.
void plan_ordered(SearchPlan& plan, const std::string& rank, const std::string& conditions,
                  const std::string& looked_through, int match_at, int next) {
  plan.ordered_at = next++;
  plan.limit_at = next++;
  const std::string ordered = "?" + std::to_string(plan.ordered_at);
  const std::string ranked = kFoundColumns + std::string(", ") + rank + " AS rank";
  const std::string in_index =
      ranked +
      " FROM record_text f CROSS JOIN records r ON r.position = f.rowid CROSS JOIN libraries l ON l.id = "
      "r.library WHERE record_text MATCH ?" +
      std::to_string(match_at) + conditions;
  plan.ordered = {
      in_index + " AND f.rowid <= " + ordered + " ORDER BY f.rowid",
      in_index + " AND f.rowid > " + ordered + " UNION ALL " + ranked +
          " FROM libraries l CROSS JOIN records r ON r.library = l.id WHERE l.indexed = 0" + looked_through +
          conditions + " ORDER BY rank, description, path, \"offset\" LIMIT ?" +
          std::to_string(plan.limit_at),
  };
}

// When every word is too short for the index: the records in the order of
// their places, the words looked for in the texts that records_position
// holds beside each place (a walk of that index alone, the record read
// only when it is found); the others (placed after the ordered ones, or not
// placed yet) sorted.
void plan_looked_through(SearchPlan& plan, const std::string& rank, const std::string& conditions, int next) {
  plan.ordered_at = next++;
  plan.limit_at = next++;
  const std::string ordered = "?" + std::to_string(plan.ordered_at);
  const std::string ranked = kFoundColumns + std::string(", ") + rank + " AS rank";
  plan.ordered = {
      ranked +
          " FROM records r INDEXED BY records_position CROSS JOIN libraries l ON l.id = r.library WHERE "
          "r.position <= " +
          ordered + conditions + " ORDER BY r.position",
      ranked + " FROM records r CROSS JOIN libraries l ON l.id = r.library WHERE r.position > " + ordered +
          conditions + " UNION ALL " + ranked +
          " FROM libraries l CROSS JOIN records r ON r.library = l.id WHERE l.indexed = 0 AND r.position IS "
          "NULL" +
          conditions + " ORDER BY rank, description, path, \"offset\" LIMIT ?" +
          std::to_string(plan.limit_at),
  };
}

}  // namespace

SearchPlan plan_search(const SearchRequest& request) {
  const std::vector<std::string> words = words_of(request.words);
  std::string match;
  std::vector<std::string> short_words;
  for (const std::string& word : words) {
    if (characters(word) >= kTrigram) {
      if (!match.empty()) match += " AND ";
      match += quoted_phrase(word);
    } else {
      short_words.push_back(anywhere(word));
    }
  }
  // Which text a word needs: 0 the description, 1 the key words, 2 the file
  // name. A record ranks by its word that needs the furthest text. (The
  // rank folds ASCII letters only; the index folds the others too, so a
  // word it finds only by such a letter ranks as found in the file name.)
  std::string rank = "0";
  SearchPlan plan;
  std::string& sql = plan.sql;
  sql = kFoundColumns;
  int next = 1;
  auto& texts = plan.texts;
  for (const std::string& word : words) {
    const std::string p = "?" + std::to_string(next);
    texts.emplace_back(next++, anywhere(word));
    std::string deeper = "max(";
    deeper += rank;
    deeper += ", CASE WHEN r.description LIKE ";
    deeper += p;
    deeper += kEscape;
    deeper += " THEN 0 WHEN r.key_words LIKE ";
    deeper += p;
    deeper += kEscape;
    deeper += " THEN 1 ELSE 2 END)";
    rank = std::move(deeper);
  }
  // Every condition but the index's, for each arm of the statement.
  std::string rest;
  std::string filters;
  auto contains = [&rest](const std::string& p) {
    for (const char* column :
         {" AND (r.description LIKE ", " OR r.key_words LIKE ", " OR r.file_name LIKE "}) {
      rest += column;
      rest += p;
      rest += kEscape;
    }
    rest += ")";
  };
  for (const std::string& word : short_words) {
    const std::string p = "?" + std::to_string(next);
    texts.emplace_back(next++, word);
    contains(p);
  }
  auto& numbers = plan.numbers;
  auto number_filter = [&](const char* column, const std::optional<std::int64_t>& wanted) {
    if (!wanted) return;
    numbers.emplace_back(next, *wanted);
    filters +=
        std::string(" AND (r.") + column + " IS NULL OR r." + column + " = ?" + std::to_string(next++) + ")";
  };
  number_filter("channels", request.channels);
  number_filter("bits", request.bits);
  number_filter("rate", request.rate);
  auto& reals = plan.reals;
  if (request.longer) {
    reals.emplace_back(next, *request.longer);
    filters += " AND (r.seconds IS NULL OR r.seconds > ?" + std::to_string(next++) + ")";
  }
  if (request.shorter) {
    reals.emplace_back(next, *request.shorter);
    filters += " AND (r.seconds IS NULL OR r.seconds < ?" + std::to_string(next++) + ")";
  }
  rest += filters;
  // Every condition but the index's and the rank's (the short words and the
  // filters), for the statements below.
  const std::string conditions = rest;
  if (match.empty() && !words.empty()) plan_looked_through(plan, rank, conditions, next);
  sql += ", ";
  sql += rank;
  sql += " AS rank FROM records r JOIN libraries l ON l.id = r.library WHERE 1";
  if (match.empty()) {
    sql += rest;
  } else {
    texts.emplace_back(next, match);
    sql += " AND r.position IN (SELECT rowid FROM record_text WHERE record_text MATCH ?";
    sql += std::to_string(next++);
    sql += ")";
    sql += rest;
    // The records of libraries whose texts have not joined the index yet
    // (between a scan's header pass and its index step), looked through;
    // from those libraries (CROSS JOIN keeps them the outer loop), so that
    // none costs nothing.
    sql += " UNION ALL ";
    sql += kFoundColumns;
    sql += ", ";
    sql += rank;
    sql += " AS rank FROM libraries l CROSS JOIN records r ON r.library = l.id WHERE l.indexed = 0";
    const std::string others = std::move(rest);
    rest.clear();
    // The words the index would have looked for: the first ones bound.
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (characters(words[i]) >= kTrigram) contains("?" + std::to_string(i + 1));
    }
    const std::string looked_through = rest;
    sql += rest;
    sql += others;
    plan_ordered(plan, rank, conditions, looked_through, next - 1, next);
  }
  sql += " ORDER BY rank, description, path, \"offset\"";
  if (request.limit > 0) sql += " LIMIT " + std::to_string(request.limit);

  return plan;
}

namespace {

// The rows in the ordered part of the index, in order, stop coming once
// the first rank alone fills the limit; each rank's are merged with the
// others of that rank.
template <typename Bind>
std::vector<FoundRecord> search_ordered(Database& db, const SearchPlan& plan, const Bind& bound,
                                        std::int64_t limit) {
  std::int64_t ordered = 0;
  {
    Statement setting = db.prepare("SELECT value FROM settings WHERE name = 'ordered'");
    if (setting.step()) ordered = setting.number(0);
  }
  constexpr int kRanks = 3;
  constexpr int kRankColumn = 11;
  std::array<std::vector<FoundRecord>, kRanks> in_order;
  std::array<std::vector<FoundRecord>, kRanks> others;
  auto rows = [&](const std::string& sql, std::array<std::vector<FoundRecord>, kRanks>& into, bool stop) {
    Statement query = db.prepare(sql);
    bound(query);
    query.bind(plan.ordered_at, ordered);
    if (!stop) query.bind(plan.limit_at, limit > 0 ? limit : std::int64_t{-1});
    while (query.step()) {
      const auto rank = static_cast<std::size_t>(std::clamp<std::int64_t>(query.number(kRankColumn), 0, 2));
      into.at(rank).push_back(found_from(query));
      if (stop && limit > 0 && rank == 0 && static_cast<std::int64_t>(into[0].size()) >= limit) break;
    }
  };
  rows(plan.ordered.in_order, in_order, true);
  rows(plan.ordered.others, others, false);
  auto before = [](const FoundRecord& a, const FoundRecord& b) {
    return std::tie(a.description, a.library, a.offset) < std::tie(b.description, b.library, b.offset);
  };
  std::vector<FoundRecord> found;
  for (std::size_t rank = 0; rank < kRanks; ++rank) {
    const std::size_t at = found.size();
    found.resize(at + in_order.at(rank).size() + others.at(rank).size());
    std::merge(
        std::make_move_iterator(in_order.at(rank).begin()), std::make_move_iterator(in_order.at(rank).end()),
        std::make_move_iterator(others.at(rank).begin()), std::make_move_iterator(others.at(rank).end()),
        found.begin() + static_cast<std::ptrdiff_t>(at), before);
    if (limit > 0 && static_cast<std::int64_t>(found.size()) >= limit) {
      found.resize(static_cast<std::size_t>(limit));
      break;
    }
  }
  return found;
}

}  // namespace

std::vector<FoundRecord> search(Database& db, const SearchRequest& request,
                                const std::atomic<bool>* abandon) {
  const SearchPlan plan = plan_search(request);
  if (abandon)
    sqlite3_progress_handler(db.handle(), 1000, stop_when_abandoned, const_cast<std::atomic<bool>*>(abandon));
  std::vector<FoundRecord> found;
  try {
    auto bound = [&plan](Statement& query) {
      for (const auto& [index, text] : plan.texts) query.bind(index, text);
      for (const auto& [index, value] : plan.numbers) query.bind(index, value);
      for (const auto& [index, value] : plan.reals) query.bind(index, std::optional<double>(value));
    };
    if (!plan.ordered.in_order.empty()) {
      found = search_ordered(db, plan, bound, request.limit);
    } else {
      Statement query = db.prepare(plan.sql);
      bound(query);
      while (query.step()) found.push_back(found_from(query));
    }
  } catch (const CatalogError&) {
    if (abandon) sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    if (abandon && abandon->load()) return {};
    throw;
  }
  if (abandon) sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  return found;
}

std::vector<DuplicateGroup> duplicates(Database& db) {
  std::vector<DuplicateGroup> groups;
  Statement query =
      db.prepare(std::string(kFoundColumns) +
                 ", r.fingerprint FROM records r JOIN libraries l ON l.id = r.library "
                 "WHERE r.fingerprint IN (SELECT fingerprint FROM records WHERE fingerprint IS NOT NULL "
                 "GROUP BY fingerprint HAVING count(*) > 1) "
                 "ORDER BY r.fingerprint, l.path, r.offset");
  while (query.step()) {
    const std::vector<std::uint8_t> bytes = query.blob(11);
    Fingerprint fingerprint{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), fingerprint.size()), fingerprint.begin());
    if (groups.empty() || groups.back().fingerprint != fingerprint) groups.push_back({fingerprint, {}});
    groups.back().records.push_back(found_from(query));
  }
  return groups;
}

SearchQuery::Result SearchQuery::run() {
  Result result;
  try {
    Database db = Database::open(catalog_path_);
    result.records = search(db, request_, &abandoned_);
  } catch (const CatalogError& error) {
    result.error = error.what();
  }
  result.abandoned = abandoned_.load();
  if (result.abandoned) result.records.clear();
  return result;
}

}  // namespace sbx::catalog

/*
 * Records the changes reported by the file layer and works out which folder contents a power cut
 * could leave among them. Model first resolves each change to a file object, a folder or nothing.
 * For every crash point, PointState then splits the changes made so far into durable and pending
 * ones, data_choices picks subsets of the pending data, and for_each_crash_state combines each
 * choice with each prefix of the pending names. Changes are referred to by their index throughout,
 * so the recorded order must stay as it is. The snapshot has to be taken before the first recorded
 * change, because all contents are rebuilt from it.
 */
#include "crash_states.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string_view>
#include <utility>

namespace sbx::testing {

// The observer holds this, so the recorder must stay at its address for as long as it is
// installed; the destructor takes it out again.
ChangeRecorder::ChangeRecorder() {
  set_file_observer([this](const FileChange& change) { record(change); });
}

ChangeRecorder::~ChangeRecorder() { set_file_observer({}); }

// The copy is built before the lock is taken, so the lock covers only the append. The order of the
// record is the order in which callers get the lock.
void ChangeRecorder::record(const FileChange& change) {
  RecordedChange copy;
  copy.kind = change.kind;
  copy.file = change.file;
  copy.path = change.path;
  copy.to = change.to;
  copy.offset = change.offset;
  copy.length = change.length;
  copy.bytes.assign(change.bytes.begin(), change.bytes.end());
  const std::lock_guard lock(mutex_);
  changes_.push_back(std::move(copy));
}

// Returns a copy made under the lock, so the caller can go through it while further changes are
// still being recorded.
std::vector<RecordedChange> ChangeRecorder::changes() const {
  const std::lock_guard lock(mutex_);
  return changes_;
}

Snapshot take_snapshot(const std::string& folder, const std::vector<std::string>& names) {
  Snapshot snapshot;
  snapshot.folder = folder;
  for (const std::string& name : names) {
    const std::string path = path_in(folder, name);
    FileIdentity identity;
    if (!identity_of(path, identity)) continue;
    // The identity ties later writes, which are reported by file and not by name, to these bytes.
    snapshot.files[name] = {identity, read_bytes(path)};
  }
  return snapshot;
}

// Only adds or overwrites; files already in the folder under other names stay, so a crash state
// needs a folder of its own.
void write_files(const std::string& folder, const FileSet& files) {
  for (const auto& [name, bytes] : files) write_bytes(path_in(folder, name), bytes);
}

FileSet read_files(const std::string& folder) {
  FileSet files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_bytes(entry.path().string());
  }
  return files;
}

// Files are told apart by inode alone here, without the device. Renames, removes and folder syncs
// are described by path only.
std::string describe(const RecordedChange& change) {
  const auto file = [&] { return " of file " + std::to_string(change.file.inode); };
  switch (change.kind) {
    case FileChange::Kind::create:
      return "create " + change.path + file();
    case FileChange::Kind::create_unnamed:
      return "create without a name in " + change.path + file();
    case FileChange::Kind::write:
      return "write " + std::to_string(change.bytes.size()) + " at " + std::to_string(change.offset) + file();
    case FileChange::Kind::truncate:
      return "truncate to " + std::to_string(change.length) + file();
    case FileChange::Kind::sync:
      return "sync" + file();
    case FileChange::Kind::rename:
      return "rename " + change.path + " to " + change.to;
    case FileChange::Kind::remove:
      return "remove " + change.path;
    case FileChange::Kind::link:
      return "link " + change.path + " as " + change.to;
    case FileChange::Kind::sync_folder:
      return "sync folder " + change.path;
  }
  return "?";
}

namespace {

constexpr std::int64_t kSector = 512;

using Kind = FileChange::Kind;

// What one recorded change means for the model: a change of a file's data,
// a sync of a file, a change of names, a sync of a folder, or nothing (the
// open of a file that was already there).
struct Step {
  enum class Role { data, sync, name, folder_sync, none };
  Role role = Role::none;
  int object = -1;                   // data, sync, the file a create makes, and an unnamed one linked
  std::vector<std::string> folders;  // name: the folders whose names change
};

// The sequence of changes read once: which file each change concerns, as
// files, not identities (an identity can come back for a new file), and the
// contents of every file before the first change.
struct Model {
  // Both are references: the snapshot and the changes must outlive the model.
  const Snapshot& snapshot;
  const std::vector<RecordedChange>& changes;
  std::vector<Step> steps;
  std::vector<Bytes> initial;        // by object
  std::map<std::string, int> names;  // full path -> object, before any change
  std::size_t untracked = 0;

  Model(const Snapshot& s, const std::vector<RecordedChange>& c) : snapshot(s), changes(c) { resolve(); }

  // Replays the names in recorded order to find which object each change concerns. An object is an
  // index into initial. The map from identity to object always holds the latest file with that
  // identity, while steps already resolved keep their old index.
  void resolve() {
    using Id = std::pair<std::uint64_t, std::uint64_t>;
    std::map<Id, int> objects;
    for (const auto& [name, entry] : snapshot.files) {
      const int object = static_cast<int>(initial.size());
      initial.push_back(entry.bytes);
      objects[{entry.identity.device, entry.identity.inode}] = object;
      names[snapshot.folder + "/" + name] = object;
    }
    // The running state of the names; names itself stays as it was before the first change, since
    // each crash state replays from there.
    std::map<std::string, int> now = names;
    auto object_of = [&](const FileIdentity& id) {
      const auto found = objects.find({id.device, id.inode});
      return found == objects.end() ? -1 : found->second;
    };
    for (const RecordedChange& change : changes) {
      Step step;
      switch (change.kind) {
        case Kind::create: {
          const auto named = now.find(change.path);
          const int existing = object_of(change.file);
          // The path already leads to this very file, so nothing on the disk changes and the role
          // stays none. In every other case the create makes a new, empty object, even when the
          // identity was seen before: after a remove, a new file with the same inode must not
          // inherit the old contents.
          if (named != now.end() && existing >= 0 && named->second == existing) break;  // opened again
          step.role = Step::Role::name;
          step.object = static_cast<int>(initial.size());
          initial.emplace_back();
          // Replaces an older object with this identity, so writes from here on go to the new
          // file.
          objects[{change.file.device, change.file.inode}] = step.object;
          now[change.path] = step.object;
          step.folders = {folder_of(change.path)};
          break;
        }
        case Kind::create_unnamed:
          // Its data counts as any file's, but no name ever leads to it.
          step.object = static_cast<int>(initial.size());
          initial.emplace_back();
          objects[{change.file.device, change.file.inode}] = step.object;
          break;
        case Kind::rename:
          step.role = Step::Role::name;
          // Both folders are kept, since the rename is durable only when each of them has been
          // synced. For a rename within one folder the same path stands twice, which does no harm.
          step.folders = {folder_of(change.path), folder_of(change.to)};
          // A rename onto itself must be left out, or the erase below would drop the name
          // altogether.
          if (const auto from = now.find(change.path); from != now.end() && change.path != change.to) {
            now[change.to] = from->second;
            now.erase(change.path);
          }
          break;
        case Kind::remove:
          step.role = Step::Role::name;
          step.folders = {folder_of(change.path)};
          now.erase(change.path);
          break;
        case Kind::link:
          step.role = Step::Role::name;
          // Only the folder that gains the name changes; the source keeps its own.
          step.folders = {folder_of(change.to)};
          if (change.path.empty()) {
            // A file made without a name gets its first.
            step.object = object_of(change.file);
            if (step.object >= 0) now[change.to] = step.object;
          } else if (const auto from = now.find(change.path); from != now.end()) {
            now[change.to] = from->second;
          }
          break;
        case Kind::sync_folder:
          step.role = Step::Role::folder_sync;
          break;
        case Kind::write:
        case Kind::truncate:
        case Kind::sync:
          step.object = object_of(change.file);
          // Counted and left with the role none, so later stages pass over it and never index with
          // -1.
          if (step.object < 0) {
            ++untracked;
            break;
          }
          step.role = change.kind == Kind::sync ? Step::Role::sync : Step::Role::data;
          break;
      }
      // Runs for every change, also those without effect, because steps[i] and changes[i] are read
      // as a pair from here on.
      steps.push_back(std::move(step));
    }
  }

  // The 512-byte boundaries strictly inside write i, at most max of them.
  [[nodiscard]] std::vector<std::int64_t> tears_of(std::size_t i, int max) const {
    const RecordedChange& change = changes[i];
    std::vector<std::int64_t> all;
    if (change.kind != Kind::write) return all;
    const std::int64_t end = change.offset + static_cast<std::int64_t>(change.bytes.size());
    // Starts at the first boundary past the offset, even when the offset lies on one. A write of
    // 600 bytes at 600 ends at 1200 and gives 1024 alone; one of 512 bytes at 512 gives none.
    for (std::int64_t b = (change.offset / kSector + 1) * kSector; b < end; b += kSector) all.push_back(b);
    if (max <= 0 || all.size() <= static_cast<std::size_t>(max)) return all;
    std::vector<std::int64_t> spread;
    // Picks max indices evenly, rounded to the nearest, with the first and the last boundary among
    // them. Of 20 boundaries and a max of 8 it takes 0, 3, 5, 8, 11, 14, 16 and 19.
    for (int k = 0; k < max; ++k) {
      const std::size_t at =
          (static_cast<std::size_t>(k) * (all.size() - 1) + static_cast<std::size_t>(max - 1) / 2) /
          static_cast<std::size_t>(max - 1);
      spread.push_back(all[at]);
    }
    spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
    return spread;
  }
};

void apply_data(Bytes& file, const RecordedChange& change, std::optional<std::int64_t> tear) {
  // A truncate lands as a whole, and one that makes the file longer fills it with zeros.
  if (change.kind == Kind::truncate) {
    file.resize(static_cast<std::size_t>(change.length), 0);
    return;
  }
  // The tear is a position in the file, not a length: a write at 600 torn at 1024 lands 424 bytes.
  const std::size_t size = tear ? static_cast<std::size_t>(*tear - change.offset) : change.bytes.size();
  const auto at = static_cast<std::size_t>(change.offset);
  // Grows only as far as the part that lands, so a torn write at the end leaves the file ending at
  // the tear. When an earlier write did not land, the gap before this one reads as zeros.
  if (file.size() < at + size) file.resize(at + size, 0);
  std::copy_n(change.bytes.begin(), size, file.begin() + static_cast<std::ptrdiff_t>(at));
}

// A choice of unsynced data changes (indices of changes, in order), the last
// of them perhaps torn at a boundary.
struct DataChoice {
  // Kept in ascending order: the changes are applied in this order, and a tear belongs to the last
  // of them.
  std::vector<std::size_t> landed;
  std::optional<std::int64_t> tear;
  std::string how;
};

std::string list_of(const std::vector<std::size_t>& indices) {
  std::string out = "{";
  for (std::size_t i = 0; i < indices.size(); ++i) out += (i ? "," : "") + std::to_string(indices[i]);
  return out + "}";
}

std::vector<DataChoice> data_choices(const Model& model, const std::vector<std::size_t>& pending,
                                     const CrashOptions& options, std::size_t point) {
  // The choices may overlap. With a single pending change, "all" and "one" are the same and "all
  // but the last" equals "none"; the fingerprints sort that out later.
  std::vector<DataChoice> choices;
  auto add = [&](const std::vector<std::size_t>& landed, const std::string& what) {
    choices.push_back({landed, std::nullopt, what + " " + list_of(landed)});
  };
  add({}, "none");
  // Beyond this point pending has a last element, which but_last and the tears rely on.
  if (pending.empty()) return choices;
  add(pending, "all");
  std::vector<std::size_t> but_last(pending.begin(), pending.end() - 1);
  add(but_last, "all but the last");
  for (const std::size_t i : pending) add({i}, "one");
  // Seeded by the point as well, so each point draws its own subsets and a rerun with the same
  // seed draws the same ones. Taking the raw output modulo 2 avoids the library distributions,
  // whose results differ between implementations.
  std::mt19937 random(options.seed * 1000003u + static_cast<std::uint32_t>(point));
  for (int n = 0; n < options.random_subsets; ++n) {
    std::vector<std::size_t> some;
    for (const std::size_t i : pending) {
      if (random() % 2 == 0) some.push_back(i);
    }
    add(some, "random");
  }
  // Tears of the last landed change, on all, on all but the last and on each
  // single one.
  std::vector<std::vector<std::size_t>> bases = {pending};
  // An empty base has no last change to tear.
  if (!but_last.empty()) bases.push_back(but_last);
  for (const std::size_t i : pending) bases.push_back({i});
  for (const auto& base : bases) {
    // Only the last change of a base is torn. When that is a truncate, there are no boundaries and
    // the base adds nothing.
    for (const std::int64_t at : model.tears_of(base.back(), options.max_tears)) {
      choices.push_back(
          {base, at,
           "torn " + list_of(base) + ", " + std::to_string(base.back()) + " at " + std::to_string(at)});
    }
  }
  return choices;
}

// Two independent 64-bit hashes of a file set, to tell states apart.
std::pair<std::uint64_t, std::uint64_t> fingerprint(const FileSet& files) {
  std::uint64_t a = 1469598103934665603ull;
  std::uint64_t b = 0x9e3779b97f4a7c15ull;
  auto mix = [&](std::uint8_t byte) {
    a = (a ^ byte) * 1099511628211ull;
    b = (b + byte + 1) * 0xff51afd7ed558ccdull;
    b ^= b >> 29;
  };
  for (const auto& [name, bytes] : files) {
    for (const char c : name) mix(static_cast<std::uint8_t>(c));
    // The zero and the eight bytes of the size mark where the name and the contents end. Without
    // them, a file "A" holding "BC" would mix the same bytes as a file "AB" holding "C".
    mix(0);
    for (std::size_t shift = 0; shift < 64; shift += 8) mix(static_cast<std::uint8_t>(bytes.size() >> shift));
    for (const std::uint8_t byte : bytes) mix(byte);
  }
  return {a, b};
}

std::set<std::size_t> crash_points(const Model& model, const CrashOptions& options) {
  const std::size_t count = model.changes.size();
  std::set<std::size_t> points;
  // There are count + 1 points, as both the state before the first change and the one after the
  // last count.
  if (options.max_points == 0 || count + 1 <= options.max_points) {
    for (std::size_t c = 0; c <= count; ++c) points.insert(c);
    return points;
  }
  points.insert(0);
  points.insert(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Step::Role role = model.steps[i].role;
    if (role == Step::Role::sync || role == Step::Role::folder_sync) {
      // The point i is just before the sync, with its data still pending, and i + 1 just after it.
      points.insert(i);
      points.insert(i + 1);
    }
  }
  // The fixed points are kept even when they alone exceed max_points; nothing is then spread
  // between them.
  const std::size_t spread = options.max_points > points.size() ? options.max_points - points.size() : 0;
  // With 100 changes and 6 points to spread, this gives 14, 28, 42, 57, 71 and 85. One that meets
  // a fixed point is merged by the set, so there may be fewer points than max_points.
  for (std::size_t k = 1; k <= spread; ++k) points.insert(k * count / (spread + 1));
  return points;
}

// The files a crash at point leaves with the first names_landed unsynced
// name changes and the data choice.
class PointState {
 public:
  PointState(const Model& model, std::size_t point) : model_(model) {
    const std::size_t objects = model.initial.size();
    // -1 stands for never synced: every data change of the file then counts as pending.
    last_sync_.assign(objects, -1);
    std::map<std::string, long> folder_synced;
    // The last syncs must be known in full before the second loop can sort the changes into
    // durable and pending.
    for (std::size_t i = 0; i < point; ++i) {
      const Step& step = model.steps[i];
      if (step.role == Step::Role::sync)
        last_sync_[static_cast<std::size_t>(step.object)] = static_cast<long>(i);
      if (step.role == Step::Role::folder_sync) folder_synced[model.changes[i].path] = static_cast<long>(i);
    }
    for (std::size_t i = 0; i < point; ++i) {
      const Step& step = model.steps[i];
      if (step.role == Step::Role::data &&
          static_cast<long>(i) > last_sync_[static_cast<std::size_t>(step.object)]) {
        pending_data_.push_back(i);
      }
      if (step.role == Step::Role::name) {
        // Every folder concerned must have been synced after change i. With a create at 0, a
        // rename at 3 and their folder synced at 5, both are pending at point 5 and durable at
        // point 6.
        const bool durable = std::all_of(step.folders.begin(), step.folders.end(), [&](const std::string& f) {
          const auto found = folder_synced.find(f);
          return found != folder_synced.end() && found->second > static_cast<long>(i);
        });
        (durable ? durable_names_ : pending_names_).push_back(i);
      }
    }
  }

  [[nodiscard]] const std::vector<std::size_t>& pending_data() const { return pending_data_; }
  [[nodiscard]] std::size_t pending_names() const { return pending_names_.size(); }

  // Expects names_landed to be at most pending_names(). Not const, as durable() fills its cache.
  [[nodiscard]] FileSet files(std::size_t names_landed, const DataChoice& choice) {
    std::map<std::string, int> names = model_.names;
    std::vector<std::size_t> name_steps = durable_names_;
    name_steps.insert(name_steps.end(), pending_names_.begin(),
                      pending_names_.begin() + static_cast<std::ptrdiff_t>(names_landed));
    // With several folders, a durable change can come after a pending one. Sorting by index
    // restores the recorded order, without which a rename could run before the create it depends
    // on.
    std::sort(name_steps.begin(), name_steps.end());
    for (const std::size_t i : name_steps) {
      const RecordedChange& change = model_.changes[i];
      if (change.kind == Kind::create) {
        names[change.path] = model_.steps[i].object;
      } else if (change.kind == Kind::remove) {
        names.erase(change.path);
      } else if (change.kind == Kind::link) {
        if (change.path.empty()) {
          if (model_.steps[i].object >= 0) names[change.to] = model_.steps[i].object;
        } else if (const auto from = names.find(change.path); from != names.end()) {
          names[change.to] = from->second;
        }
      } else if (const auto from = names.find(change.path); from != names.end() && change.path != change.to) {
        // An object that held the target name before loses it here, and with it its place in the
        // result unless another name leads to it.
        names[change.to] = from->second;
        names.erase(from);
      }
    }
    FileSet out;
    const std::string prefix = model_.snapshot.folder + "/";
    for (const auto& [path, object] : names) {
      // Keeps only files directly in the snapshot's folder: for "/lib", the path "/lib/F" stays,
      // while "/lib/sub/F" and "/library/F" are left out.
      if (path.compare(0, prefix.size(), prefix) != 0 || path.find('/', prefix.size()) != std::string::npos)
        continue;
      Bytes bytes = durable(object);
      for (const std::size_t i : choice.landed) {
        if (model_.steps[i].object != object) continue;
        // The tear concerns the last landed change of all files together, so a file that this
        // change does not touch gets its own landed changes whole.
        const bool torn = choice.tear && i == choice.landed.back();
        apply_data(bytes, model_.changes[i], torn ? choice.tear : std::nullopt);
      }
      out[path.substr(prefix.size())] = std::move(bytes);
    }
    return out;
  }

 private:
  // What of the file is on the disk for certain: everything up to its last sync.
  const Bytes& durable(int object) {
    // The durable contents depend on the point alone, not on the choice, so they are built once
    // for each object. References into a std::map stay valid when further objects are added.
    auto found = durable_.find(object);
    if (found != durable_.end()) return found->second;
    Bytes bytes = model_.initial[static_cast<std::size_t>(object)];
    const long last = last_sync_[static_cast<std::size_t>(object)];
    // Without a sync, last is -1, the loop does not run and the initial contents stand.
    for (long i = 0; i < last; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (model_.steps[at].role == Step::Role::data && model_.steps[at].object == object) {
        apply_data(bytes, model_.changes[at], std::nullopt);
      }
    }
    return durable_.emplace(object, std::move(bytes)).first->second;
  }

  const Model& model_;
  std::vector<long> last_sync_;
  std::vector<std::size_t> pending_data_;
  std::vector<std::size_t> durable_names_;
  std::vector<std::size_t> pending_names_;
  std::map<int, Bytes> durable_;
};

}  // namespace

CrashSummary for_each_crash_state(const Snapshot& snapshot, const std::vector<RecordedChange>& changes,
                                  const CrashOptions& options,
                                  const std::function<void(const CrashState&)>& visit) {
  const Model model(snapshot, changes);
  CrashSummary summary;
  summary.changes = changes.size();
  summary.untracked = model.untracked;
  // Shared by all points, so a state is given at the first point that can leave it and not again
  // later.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const std::size_t point : crash_points(model, options)) {
    // Counts the point even when all its states were given before.
    ++summary.points;
    PointState state(model, point);
    const std::vector<DataChoice> choices = data_choices(model, state.pending_data(), options, point);
    // The upper end is included: k pending names give k + 1 prefixes, from none to all.
    for (std::size_t names = 0; names <= state.pending_names(); ++names) {
      for (const DataChoice& choice : choices) {
        CrashState crash;
        crash.point = point;
        crash.files = state.files(names, choice);
        if (!seen.insert(fingerprint(crash.files)).second) continue;
        crash.how = "names " + std::to_string(names) + " of " + std::to_string(state.pending_names()) +
                    " unsynced; data " + std::to_string(state.pending_data().size()) + " unsynced, " +
                    choice.how;
        ++summary.states;
        // The visitor gets a reference to a local, so it must copy what it wants to keep.
        visit(crash);
      }
    }
  }
  return summary;
}

// The crash point after the last change, with every pending name and every pending data change
// landed and no tear.
FileSet final_files(const Snapshot& snapshot, const std::vector<RecordedChange>& changes) {
  const Model model(snapshot, changes);
  PointState state(model, changes.size());
  DataChoice all;
  all.landed = state.pending_data();
  return state.files(state.pending_names(), all);
}

}  // namespace sbx::testing

// One running copy of the program per user: a lock on a file in the user's
// runtime folder, held for as long as the process lives. The system drops
// the lock when the process ends in any way, so a crash leaves nothing that
// could keep the next start out.
#pragma once

#include <QString>

namespace sbx::ui {

class SingleInstance {
 public:
  enum class Outcome {
    first,        // this copy holds the lock
    running,      // another copy holds it
    unavailable,  // the lock file cannot be made; no guard
  };

  explicit SingleInstance(const QString& lock_path);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] Outcome outcome() const { return outcome_; }

 private:
  QString path_;
  int fd_ = -1;
  Outcome outcome_ = Outcome::unavailable;
};

// The lock file of this user's copies.
QString instance_lock_path();

}  // namespace sbx::ui

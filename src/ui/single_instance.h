// One running copy of the program per user: a lock on a file in the user's
// runtime folder, held for as long as the process lives. The system drops
// the lock when the process ends in any way, so a crash leaves nothing that
// could keep the next start out.
//
// The copy that holds the lock also listens for files that later copies
// are started with: a later copy hands its file over and ends, and the
// running copy opens it.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class QLocalServer;
class QLocalSocket;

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
// Where the copy that holds the lock listens: beside the lock file.
QString instance_server_path();

// The running copy's side. Made only once the lock is held, so no other
// copy listens at path meanwhile, and what a copy that ended unexpectedly
// left there can be cleared first.
class HandOverServer : public QObject {
 public:
  // on_file hears the path (its bytes, absolute) of each file handed over.
  HandOverServer(const QString& path, std::function<void(const std::string& path)> on_file);
  ~HandOverServer() override;
  HandOverServer(const HandOverServer&) = delete;
  HandOverServer& operator=(const HandOverServer&) = delete;

  [[nodiscard]] bool listening() const;

 private:
  void receive(QLocalSocket* socket);

  QLocalServer* server_ = nullptr;
  std::function<void(const std::string&)> on_file_;
};

// A later copy's side: hands path (its bytes, absolute) to the copy that
// listens at server_path, trying for up to wait_ms while that copy may
// still be starting. False when no copy took it.
bool hand_over(const QString& server_path, const std::string& path, int wait_ms = 5000);

}  // namespace sbx::ui

#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>

namespace sbx::ui {

SingleInstance::SingleInstance(const QString& lock_path) : path_(lock_path) {
  const QByteArray path = QFile::encodeName(lock_path);
  // A copy that is just ending may unlink the file between our open and our
  // lock; then the lock is on a name nobody else sees, so try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      outcome_ = errno == EWOULDBLOCK ? Outcome::running : Outcome::unavailable;
      return;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      outcome_ = Outcome::first;
      return;
    }
    ::close(fd);
  }
}

SingleInstance::~SingleInstance() {
  if (fd_ < 0) return;
  // Removed while still locked, so no later copy can lock the old file.
  ::unlink(QFile::encodeName(path_).constData());
  ::close(fd_);
}

QString instance_lock_path() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder + QStringLiteral("/sonabox-%1.lock").arg(::getuid());
}

}  // namespace sbx::ui

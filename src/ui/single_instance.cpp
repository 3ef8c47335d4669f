#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <utility>

namespace sbx::ui {

namespace {

// A message is the tag and the path, each a QDataStream byte array.
constexpr char kOpenTag[] = "sonabox-open";
// More than any path and its tag; a connection that sends more is cut.
constexpr qint64 kLongestMessage = qint64{64} * 1024;
constexpr int kConnectTryMs = 250;
constexpr int kRetryPauseMs = 50;

QString instance_folder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder;
}

}  // namespace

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
  return instance_folder() + QStringLiteral("/sonabox-%1.lock").arg(::getuid());
}

QString instance_server_path() {
  return instance_folder() + QStringLiteral("/sonabox-%1.socket").arg(::getuid());
}

HandOverServer::HandOverServer(const QString& path, std::function<void(const std::string&)> on_file)
    : server_(new QLocalServer(this)), on_file_(std::move(on_file)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) return;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { receive(socket); });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      receive(socket);  // what came with the connection already
    }
  });
}

HandOverServer::~HandOverServer() = default;

bool HandOverServer::listening() const { return server_->isListening(); }

void HandOverServer::receive(QLocalSocket* socket) {
  if (socket->bytesAvailable() > kLongestMessage) {
    socket->abort();
    return;
  }
  QDataStream in(socket);
  in.setVersion(QDataStream::Qt_6_0);
  in.startTransaction();
  QByteArray tag;
  QByteArray path;
  in >> tag >> path;
  if (!in.commitTransaction()) return;  // the rest is still on its way
  socket->disconnect(this);
  socket->disconnectFromServer();
  if (tag == kOpenTag && !path.isEmpty() && on_file_) on_file_(path.toStdString());
}

bool hand_over(const QString& server_path, const std::string& path, int wait_ms) {
  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << QByteArray(kOpenTag) << QByteArray::fromStdString(path);
  }
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(server_path);
    if (socket.waitForConnected(kConnectTryMs)) {
      socket.write(message);
      while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(wait_ms)) return false;
      }
      socket.disconnectFromServer();
      if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kConnectTryMs);
      return true;
    }
    if (waited.elapsed() >= wait_ms) return false;
    QThread::msleep(kRetryPauseMs);
  }
}

}  // namespace sbx::ui

// The real program started as a person starts it, twice: with a library
// named on the command line, a second copy that hands its library to the
// one that runs, and one that has nothing to hand over. Which library a
// copy has open shows in the lock it holds on the file.
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <memory>
#include <vector>

#include "support/temp_dir.h"
#include "transfer/engine.h"

namespace {

constexpr int kStartMs = 10000;  // a generous guard, never a measure

// Whether some program holds a lock on the file at path (the desktop
// program does while it has the library open). Asking takes no lock.
bool held(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
  ::close(fd);
  return asked && lock.l_type != F_UNLCK;
}

}  // namespace

class SecondCopyTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<sbx::testing::TempDir> dir_;
  std::vector<std::unique_ptr<QProcess>> copies_;

  QString file(const QString& name) const { return QString::fromStdString(dir_->file(name.toStdString())); }
  QString scratch() const { return QString::fromStdString(dir_->path()); }

  void make_library(const QString& name) {
    sbx::Engine engine;
    QVERIFY(
        sbx::create_library(engine, QFile::encodeName(file(name)).toStdString(), name.toStdString()).ok());
    sbx::close_library(engine);
  }

  // Starts the program in folder (the scratch folder by default), on the
  // offscreen platform, with a runtime folder of the test's own.
  QProcess& start(const QStringList& arguments, const QString& folder = {}) {
    auto copy = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), file(QStringLiteral("runtime")));
    copy->setProcessEnvironment(environment);
    copy->setWorkingDirectory(folder.isEmpty() ? scratch() : folder);
    copy->start(QStringLiteral(SONABOX_PATH), arguments);
    copies_.push_back(std::move(copy));
    return *copies_.back();
  }

  // Starts the first copy and waits until it listens for later ones.
  QProcess& start_first(const QStringList& arguments) {
    QProcess& first = start(arguments);
    const QString door = file(QStringLiteral("runtime/sonabox-%1.socket").arg(::getuid()));
    for (QElapsedTimer waited; !QFile::exists(door);) {
      if (!waited.isValid()) waited.start();
      if (waited.elapsed() > kStartMs || first.state() == QProcess::NotRunning) break;
      QTest::qWait(20);
    }
    return first;
  }

  static bool ended_well(QProcess& copy) {
    return copy.waitForFinished(kStartMs) && copy.exitStatus() == QProcess::NormalExit &&
           copy.exitCode() == 0;
  }

 private slots:
  void init() {
    dir_ = std::make_unique<sbx::testing::TempDir>();
    QVERIFY(QDir(scratch()).mkdir(QStringLiteral("runtime")));
    QVERIFY(QFile::setPermissions(file(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir(scratch()).mkdir(QStringLiteral("elsewhere")));
  }

  void cleanup() {
    for (const std::unique_ptr<QProcess>& copy : copies_) {
      if (copy->state() == QProcess::NotRunning) continue;
      copy->terminate();  // ends as a closed window does
      if (!copy->waitForFinished(kStartMs)) copy->kill();
      copy->waitForFinished(kStartMs);
    }
    copies_.clear();
    dir_.reset();
  }

  void a_library_named_at_start_up_opens_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("named");
    QTest::newRow("as it stands") << "A.SBX"
                                  << "A.SBX";
    QTest::newRow("without its extension") << "A.SBX"
                                           << "A";
    QTest::newRow("without its small-letter extension") << "b.sbx"
                                                        << "b";
    QTest::newRow("with its whole path") << "A.SBX" << QString();
  }
  void a_library_named_at_start_up_opens() {
    QFETCH(QString, library);
    QFETCH(QString, named);
    make_library(library);
    QVERIFY(!held(file(library)));
    QProcess& first = start({named.isEmpty() ? file(library) : named});
    QTRY_VERIFY_WITH_TIMEOUT(held(file(library)), kStartMs);
    QCOMPARE(first.state(), QProcess::Running);
  }

  // A second copy started with a library hands it to the running one and
  // ends at once without a box; the running copy closes its library and
  // opens that one. The name counts from the second copy's folder.
  void a_second_copy_hands_its_library_over() {
    make_library(QStringLiteral("A.SBX"));
    make_library(QStringLiteral("B.SBX"));
    QProcess& first = start_first({QStringLiteral("A.SBX")});
    QTRY_VERIFY_WITH_TIMEOUT(held(file(QStringLiteral("A.SBX"))), kStartMs);

    QProcess& second = start({QStringLiteral("../B.SBX")}, file(QStringLiteral("elsewhere")));
    QVERIFY(ended_well(second));
    QTRY_VERIFY_WITH_TIMEOUT(held(file(QStringLiteral("B.SBX"))), kStartMs);
    QVERIFY(!held(file(QStringLiteral("A.SBX"))));

    // Named without its extension, the library is found by the running copy.
    QProcess& third = start({QStringLiteral("A")});
    QVERIFY(ended_well(third));
    QTRY_VERIFY_WITH_TIMEOUT(held(file(QStringLiteral("A.SBX"))), kStartMs);
    QVERIFY(!held(file(QStringLiteral("B.SBX"))));
    QCOMPARE(first.state(), QProcess::Running);
  }

  // Without a library to hand over, a second copy refuses to start as it
  // always has: it stays with its box, and the running copy goes on.
  void a_second_copy_without_a_library_is_refused() {
    make_library(QStringLiteral("A.SBX"));
    QProcess& first = start_first({QStringLiteral("A.SBX")});
    QTRY_VERIFY_WITH_TIMEOUT(held(file(QStringLiteral("A.SBX"))), kStartMs);
    QProcess& second = start({});
    QVERIFY(second.waitForStarted(kStartMs));
    QVERIFY(!second.waitForFinished(1000));  // the refusal box waits for its OK
    second.kill();
    QVERIFY(second.waitForFinished(kStartMs));
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(held(file(QStringLiteral("A.SBX"))));
  }

  void command_line_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("version") << QStringList{"--version"} << 0 << "sonabox " << QString();
    QTest::newRow("help") << QStringList{"--help"} << 0 << "usage: sonabox [LIBRARY.SBX]" << QString();
    QTest::newRow("two libraries") << QStringList{"A.SBX", "B.SBX"} << 2 << QString()
                                   << "usage: sonabox [LIBRARY.SBX]";
    QTest::newRow("an unknown option")
        << QStringList{"--open"} << 2 << QString() << "usage: sonabox [LIBRARY.SBX]";
  }
  void command_line() {
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess& copy = start(arguments);
    QVERIFY(copy.waitForFinished(kStartMs));
    QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
    QCOMPARE(copy.exitCode(), code);
    const QString said = QString::fromLocal8Bit(copy.readAllStandardOutput());
    const QString complained = QString::fromLocal8Bit(copy.readAllStandardError());
    if (out.isEmpty()) {
      QCOMPARE(said, QString());
    } else {
      QVERIFY2(said.startsWith(out), qPrintable(said));
    }
    if (!err.isEmpty()) QVERIFY2(complained.startsWith(err), qPrintable(complained));
  }
};

QTEST_GUILESS_MAIN(SecondCopyTest)
#include "second_copy_test.moc"

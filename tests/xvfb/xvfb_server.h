#pragma once

// One Xvfb on a display number it picks itself, for as long as the object lives.

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

namespace quorvel::testing {

class XvfbServer {
 public:
  XvfbServer() {
    if (!installed()) return;
    process_.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1024x768x24",
                                            "-noreset", "-nolisten", "tcp"});
    if (!process_.waitForStarted(5000)) return;
    // Xvfb writes the number it chose once it accepts connections.
    QByteArray number;
    (void)QTest::qWaitFor(
        [&] {
          number += process_.readAllStandardOutput();
          return number.contains('\n') || process_.state() != QProcess::Running;
        },
        10000);
    if (number.trimmed().isEmpty()) return;
    name_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
  }
  ~XvfbServer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) process_.kill();
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  static bool installed() { return !QStandardPaths::findExecutable("Xvfb").isEmpty(); }
  // ":N", or empty when it did not start.
  QString name() const { return name_; }

 private:
  QProcess process_;
  QString name_;
};

}  // namespace quorvel::testing

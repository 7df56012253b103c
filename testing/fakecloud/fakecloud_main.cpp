// The fake service as a program of its own, for benchmarks that must not
// count its memory or share its event loop: prints "<root> <certificate>"
// and serves until killed. A number sets the part size in bytes;
// "--always ACTION STATUS JSON" answers ACTION so every time.
#include "testing/fakecloud/fake_cloud.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  quarlis::testing::FakeCloud fake;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--always" && i + 3 < argc) {
      const QJsonDocument body = QJsonDocument::fromJson(argv[i + 3]);
      fake.always(QString::fromUtf8(argv[i + 1]), quarlis::testing::FakeCloud::json(body.object(), std::atoi(argv[i + 2])));
      i += 3;
    } else {
      fake.partSize = QByteArray(argv[i]).toLongLong();
    }
  }
  std::printf("%s %s\n", fake.root().toString().toUtf8().constData(),
              quarlis::testing::FakeCloud::certificates().cert.toUtf8().constData());
  std::fflush(stdout);
  // The request log would otherwise keep every request of the run.
  QTimer trim;
  QObject::connect(&trim, &QTimer::timeout, [&fake] { fake.log.clear(); });
  trim.start(1000);
  return app.exec();
}

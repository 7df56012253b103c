// The fake service as a program of its own, for benchmarks that must not
// count its memory or share its event loop: prints "<root> <certificate>"
// and serves until killed. An argument sets the part size in bytes.
#include "testing/fakecloud/fake_cloud.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  quarlis::testing::FakeCloud fake;
  if (argc > 1)
    fake.partSize = QByteArray(argv[1]).toLongLong();
  std::printf("%s %s\n", fake.root().toString().toUtf8().constData(),
              quarlis::testing::FakeCloud::certificates().cert.toUtf8().constData());
  std::fflush(stdout);
  // The request log would otherwise keep every request of the run.
  QTimer trim;
  QObject::connect(&trim, &QTimer::timeout, [&fake] { fake.log.clear(); });
  trim.start(1000);
  return app.exec();
}

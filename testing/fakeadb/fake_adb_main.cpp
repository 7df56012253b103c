// A stand-in for adb answering from a scenario: the first rule whose pattern
// matches the arguments (joined by single blanks) gives the standard output,
// the standard error, the exit code and a delay. Each call is recorded, with
// the server port it was given, as one JSON line.
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments();
  args.removeFirst();
  const QString joined = args.join(' ');

  QFile record(qEnvironmentVariable("FAKE_ADB_RECORD"));
  if (record.open(QIODevice::Append)) {
    const QJsonObject call{{"args", QJsonArray::fromStringList(args)},
                           {"port", qEnvironmentVariable("ANDROID_ADB_SERVER_PORT")}};
    record.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + '\n');
    record.close();
  }

  QFile scenario(qEnvironmentVariable("FAKE_ADB_SCENARIO"));
  if (!scenario.open(QIODevice::ReadOnly)) {
    std::fputs("fake adb: no scenario\n", stderr);
    return 90;
  }
  for (const QJsonValue& v : QJsonDocument::fromJson(scenario.readAll()).array()) {
    const QJsonObject rule = v.toObject();
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(rule.value("args").toString()));
    if (!pattern.match(joined).hasMatch())
      continue;
    QThread::msleep(rule.value("delayMs").toInt());
    const QByteArray out = rule.value("out").toString().toUtf8(), err = rule.value("err").toString().toUtf8();
    std::fwrite(out.constData(), 1, out.size(), stdout);
    std::fwrite(err.constData(), 1, err.size(), stderr);
    return rule.value("code").toInt();
  }
  std::fprintf(stderr, "fake adb: no rule for \"%s\"\n", joined.toLocal8Bit().constData());
  return 91;
}

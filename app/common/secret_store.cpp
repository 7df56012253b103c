/*
 * Reads, writes and removes secrets through QtKeychain jobs, each answering through a future that
 * finishes when its job does. One process-wide state decides the route: until it turns active a
 * call starts a job, and afterwards the calls use an in-memory map and return futures that are
 * already finished. A job's failure is what turns it active, and nothing here turns it back.
 */
#include "app/common/secret_store.h"

#include <QPromise>
#include <qt6keychain/keychain.h>

#include <cstdio>
#include <map>
#include <memory>

namespace quarlis::app {
namespace {

struct Fallback {
  bool active = false;
  std::map<QString, QString> values;
};

Fallback& fallback()
{
  static Fallback f;
  return f;
}

// A job that found no usable Secret Service moves every secret to memory.
bool backendMissing(QKeychain::Error error)
{
  // Denied access and unspecified errors count as a missing backend too. Other errors, such as an
  // entry that was not found, leave the keychain in use.
  switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
    case QKeychain::AccessDenied:
      return true;
    default:
      return false;
  }
}

void fallBack(const QKeychain::Job& job)
{
  Fallback& f = fallback();
  // Several jobs may be under way when the backend fails; only the first to get here prints the
  // warning.
  if (f.active)
    return;
  f.active = true;
  // The reason names the backend's failure, never a secret.
  std::fprintf(stderr, "⚠️ secret store unavailable (%s): cloud session kept in memory for this run\n",
               job.errorString().toUtf8().constData());
  std::fflush(stderr);
}

// QPromise can only be moved, while a connected lambda and its copies need to share one, hence the
// shared pointer. It is started here so that callers only add a result and finish.
template <typename T>
std::shared_ptr<QPromise<T>> started()
{
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  return promise;
}

}  // namespace

QString SecretStore::serviceName() { return QStringLiteral("Quarlis"); }

bool SecretStore::memoryOnly() { return fallback().active; }

QFuture<std::optional<QString>> SecretStore::read(const QString& key)
{
  auto promise = started<std::optional<QString>>();
  auto done = [promise](std::optional<QString> value) {
    promise->addResult(std::move(value));
    promise->finish();
  };
  if (fallback().active) {
    const auto it = fallback().values.find(key);
    done(it == fallback().values.end() ? std::nullopt : std::optional<QString>(it->second));
    return promise->future();
  }
  auto* job = new QKeychain::ReadPasswordJob(serviceName());
  job->setAutoDelete(true);
  // With the insecure fallback on, QtKeychain could store the secret in plain text settings when
  // it finds no backend.
  job->setInsecureFallback(false);
  job->setKey(key);
  QObject::connect(job, &QKeychain::Job::finished, [done, key](QKeychain::Job* j) {
    auto* reading = static_cast<QKeychain::ReadPasswordJob*>(j);
    if (reading->error() == QKeychain::NoError) {
      done(reading->textData());
    } else if (backendMissing(reading->error())) {
      fallBack(*reading);
      // The map may already hold this key: a write that failed while this read was under way puts
      // its value there.
      const auto it = fallback().values.find(key);
      done(it == fallback().values.end() ? std::nullopt : std::optional<QString>(it->second));
    } else {
      done(std::nullopt);
    }
  });
  job->start();
  return promise->future();
}

QFuture<void> SecretStore::write(const QString& key, const QString& value)
{
  auto promise = started<void>();
  if (fallback().active) {
    fallback().values[key] = value;
    promise->finish();
    return promise->future();
  }
  auto* job = new QKeychain::WritePasswordJob(serviceName());
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(value);
  QObject::connect(job, &QKeychain::Job::finished, [promise, key, value](QKeychain::Job* j) {
    // Any error counts here, not only a missing backend: the value goes to memory and the whole
    // store with it, so that later reads find it.
    if (j->error() != QKeychain::NoError) {
      fallBack(*j);
      fallback().values[key] = value;
    }
    promise->finish();
  });
  job->start();
  return promise->future();
}

QFuture<void> SecretStore::remove(const QString& key)
{
  auto promise = started<void>();
  fallback().values.erase(key);
  if (fallback().active) {
    promise->finish();
    return promise->future();
  }
  auto* job = new QKeychain::DeletePasswordJob(serviceName());
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job* j) {
    if (backendMissing(j->error()))
      fallBack(*j);
    // Finished whatever the outcome, so the future tells that the attempt is over, not that an
    // entry was deleted.
    promise->finish();
  });
  job->start();
  return promise->future();
}

}  // namespace quarlis::app

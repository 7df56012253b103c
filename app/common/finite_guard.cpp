#include "app/common/finite_guard.h"

#include <QHash>
#include <QMutex>

#include <cstdio>

namespace quarlis::app {

void skipNotFinite(const char* kind)
{
  static QMutex lock;
  static QHash<QByteArray, long long> counts;
  QMutexLocker held(&lock);
  const long long n = ++counts[QByteArray(kind)];
  long long mark = 1;
  while (mark < n && mark <= LLONG_MAX / 10)
    mark *= 10;
  if (n == mark)
    std::fprintf(stderr, "[géométrie] %s non fini(s) ignoré(s) : %lld\n", kind, n);
}

}  // namespace quarlis::app

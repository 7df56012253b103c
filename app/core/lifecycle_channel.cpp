/*
 * Holds the application's end of the lifecycle channel, created on first use, and sends share
 * requests through it.
 */
#include "app/core/lifecycle_channel.h"

namespace quarlis::app {

using platform::ChannelEnd;
using platform::MethodChannel;
using platform::MethodResult;

MethodChannel& lifecycleChannel()
{
  static MethodChannel lifecycle(QString::fromLatin1(lifecycleChannelName), ChannelEnd::app);
  return lifecycle;
}

void shareFile(const QString& path, std::function<void()> done)
{
  // The result is ignored, so `done` cannot tell success from failure.
  lifecycleChannel().invokeMethod(QStringLiteral("shareFile"), path, [done = std::move(done)](MethodResult) {
    if (done)
      done();
  });
}

}  // namespace quarlis::app

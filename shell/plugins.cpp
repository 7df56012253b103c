#include "shell/plugins.h"

namespace quarlis::shell {

using platform::MethodReply;
using platform::MethodResult;

LumenoPlugin::LumenoPlugin() : m_channel(QString::fromLatin1(lumenoChannelName), platform::ChannelEnd::host)
{
  m_channel.setMethodCallHandler(
      [](const QString&, const QVariant&, MethodReply reply) { reply(MethodResult::notImplemented()); });
}

std::unique_ptr<LumenoPlugin> registerGeneratedPlugins() { return std::make_unique<LumenoPlugin>(); }

}  // namespace quarlis::shell

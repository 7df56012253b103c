#pragma once
// What a native plug-in gets from the toolkit, toolkit-neutral: a registrar
// keyed by the plug-in's class name that hands out method channels and the
// texture registry; external textures that hand the toolkit a retained
// pixel buffer; the main queue (the Qt event loop); serial work queues, each
// on one dedicated thread, so that a GL context stays on it.
#include "platform/method_channel.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quarlis::platform {

// The toolkit's view of a texture whose pixels the plug-in renders. The
// buffer type is the plug-in's; the toolkit only holds it while it copies.
class ExternalTexture {
 public:
  virtual ~ExternalTexture() = default;
  // The current frame with one more reference, or null without one.
  virtual std::shared_ptr<const void> copyPixelBuffer() = 0;
};

class TextureRegistry {
 public:
  virtual ~TextureRegistry() = default;
  virtual int64_t registerTexture(std::shared_ptr<ExternalTexture> texture) = 0;
  virtual void unregisterTexture(int64_t id) = 0;
  virtual void textureFrameAvailable(int64_t id) = 0;
};

class PluginRegistrar {
 public:
  PluginRegistrar(QString key, TextureRegistry& textures) : m_key(std::move(key)), m_textures(textures) {}
  const QString& key() const { return m_key; }
  TextureRegistry& textures() const { return m_textures; }
  // The host end of the named channel.
  std::unique_ptr<MethodChannel> channel(const QString& name) const
  {
    return std::make_unique<MethodChannel>(name, ChannelEnd::host);
  }

 private:
  QString m_key;
  TextureRegistry& m_textures;
};

// Runs `work` on the main thread's event loop, later.
void postToMain(std::function<void()> work);

// Work items run one at a time, in order, on one thread of their own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what was queued, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  void async(std::function<void()> work);
  const std::string& label() const { return m_label; }

 private:
  void run();
  std::string m_label;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_work;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace quarlis::platform

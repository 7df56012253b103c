/*
 * Tests calls between the two ends of a channel, both living in this process. A call is posted to
 * the event loop, runs the other end's handler there, and its answer is posted back in turn, so
 * each test has to wait before it looks at a result. Every test uses a channel name of its own,
 * because handlers are kept in one table by name and end.
 */
#include "platform/method_channel.h"

#include "testing/qt/widget_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace quarlis::platform {
namespace {

using quarlis::testing::waitFor;

// Turns the asynchronous call into a blocking one for the tests; the result stays empty when no
// answer comes before the wait runs out.
std::optional<MethodResult> call(const MethodChannel& channel, const QString& method, const QVariant& arg = {})
{
  std::optional<MethodResult> answer;
  channel.invokeMethod(method, arg, [&](MethodResult r) { answer = std::move(r); });
  waitFor([&] { return answer.has_value(); }, 2000);
  return answer;
}

TEST(MethodChannel, CallsReachTheOtherEndAndAnswerLater)
{
  MethodChannel host("test/echo", ChannelEnd::host);
  MethodChannel app("test/echo", ChannelEnd::app);
  host.setMethodCallHandler([](const QString& method, const QVariant& arg, MethodReply reply) {
    if (method == "echo")
      reply(MethodResult::success(arg));
    else if (method == "fail")
      reply(MethodResult::error("bad", "no"));
    else if (method == "throw")
      throw std::runtime_error("boom");
    else
      reply(MethodResult::notImplemented());
  });

  // The call is never answered inside the caller's stack.
  bool answered = false;
  app.invokeMethod("echo", 7, [&](MethodResult) { answered = true; });
  // invokeMethod has only posted the call, so the handler cannot have run yet.
  EXPECT_FALSE(answered);

  struct Case {
    const char* method;
    MethodResult::Kind kind;
    QVariant value;
  };
  // "throw" ends as an error because invokeMethod catches standard exceptions from the handler and
  // answers in its place.
  const Case cases[] = {
      {"echo", MethodResult::Kind::success, QVariant(QStringLiteral("x"))},
      {"fail", MethodResult::Kind::error, {}},
      {"throw", MethodResult::Kind::error, {}},
      {"other", MethodResult::Kind::notImplemented, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = call(app, c.method, QStringLiteral("x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    if (c.kind == MethodResult::Kind::success) {
      EXPECT_EQ(r->value, c.value);
    }
  }
  // The app's own end has no handler: calls from the host are not implemented.
  auto r = call(host, "anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, MethodResult::Kind::notImplemented);
}

TEST(MethodChannel, AHandlerMayAnswerOnceAfterTheCall)
{
  MethodChannel host("test/later", ChannelEnd::host);
  MethodChannel app("test/later", ChannelEnd::app);
  MethodReply kept;
  host.setMethodCallHandler([&](const QString&, const QVariant&, MethodReply reply) { kept = reply; });
  int answers = 0;
  app.invokeMethod("wait", {}, [&](MethodResult) { ++answers; });
  // Must hold before going on: calling an empty std::function would throw.
  ASSERT_TRUE(waitFor([&] { return bool(kept); }));
  kept(MethodResult::success());
  // Both copies of the reply share one flag, set by the first answer, so this second one is
  // dropped.
  kept(MethodResult::success());
  // Gives a wrong second answer time to arrive; when all is well, the wait runs to its limit.
  waitFor([&] { return answers > 1; }, 200);
  EXPECT_EQ(answers, 1);
}

TEST(MethodChannel, AGoneEndAnswersNotImplemented)
{
  MethodChannel app("test/gone", ChannelEnd::app);
  {
    MethodChannel host("test/gone", ChannelEnd::host);
    host.setMethodCallHandler([](const QString&, const QVariant&, MethodReply reply) { reply(MethodResult::success()); });
    EXPECT_TRUE(call(app, "m")->isSuccess());
  }
  // The host's destructor has removed its handler, so the lookup finds none.
  EXPECT_EQ(call(app, "m")->kind, MethodResult::Kind::notImplemented);
}

}  // namespace
}  // namespace quarlis::platform

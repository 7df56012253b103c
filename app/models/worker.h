#pragma once
// A worker with its own heap: the task runs on the thread pool with values
// in and out; an exception becomes the result's error text; the result is
// handed over on the GUI thread only while `context` still exists.
#include <QFuture>
#include <QObject>
#include <QString>
#include <QtConcurrent/QtConcurrent>

#include <exception>
#include <optional>
#include <type_traits>

namespace quarlis::app {

struct Done {};

template <class T>
struct WorkerResult {
  std::optional<T> value;
  QString error;  // a failure's text ("i18n:key" for a localised one)
  bool ok() const { return value.has_value(); }
};

template <class Task, class Then>
QFuture<void> runWorker(QObject* context, Task task, Then then)
{
  using R = std::invoke_result_t<Task>;
  using T = std::conditional_t<std::is_void_v<R>, Done, R>;
  return QtConcurrent::run([task = std::move(task)]() mutable -> WorkerResult<T> {
           try {
             if constexpr (std::is_void_v<R>) {
               task();
               return {Done{}, {}};
             } else {
               return {task(), {}};
             }
           } catch (const std::exception& e) {
             return {std::nullopt, QString::fromUtf8(e.what())};
           } catch (...) {
             return {std::nullopt, QStringLiteral("erreur inconnue")};
           }
         })
      .then(context, [then = std::move(then)](WorkerResult<T> result) mutable { then(std::move(result)); });
}

}  // namespace quarlis::app

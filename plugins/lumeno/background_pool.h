#pragma once
// Work that can wait: a few threads shared by every engine of the process,
// run at lowered priority so that rendering and the session queues come
// first. Jobs start in submission order, several at a time.
#include <functional>

namespace quarlis::lumeno {

void submitUtility(std::function<void()> job);

// How many jobs run at once.
int utilityThreadCount();

}  // namespace quarlis::lumeno

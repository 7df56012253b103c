/*
 * Joins the text and its newline in one buffer, so that a single write carries both.
 */
#include "engine/core/common/log.h"

#include <unistd.h>

#include <string>

namespace talvex {

void elog(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    ssize_t r = ::write(STDERR_FILENO, line.data(), line.size());
    (void)r;
}

}  // namespace talvex

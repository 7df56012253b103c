#include "engine/core/common/work_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/core/common/env.h"

namespace talvex {

std::string temporaryRoot() {
    // Only an absolute TMPDIR counts; a relative one would land anywhere.
    const auto tmp = getEnv("TMPDIR");
    return tmp && !tmp->empty() && (*tmp)[0] == '/' ? *tmp : "/tmp";
}

WorkFolder::WorkFolder(const std::string& prefix) {
    std::string tmpl = temporaryRoot() + "/" + prefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path_.assign(name.data());
}

WorkFolder::~WorkFolder() {
    if (path_.empty() || keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace talvex

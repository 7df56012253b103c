/*
 * Runs the embedded Python script as a child process on a thread of its own, so the caller can go
 * on writing the feed meanwhile.
 */
#include "testing/scansim/writers.h"

#include "testing/scansim/write_bag_script.h"

namespace quarlis::scansim {

void BagWriter::start(const std::string& feedPath, const std::string& bagPath, bool lz4, int64_t chunkBytes) {
    thread = std::thread([this, feedPath, bagPath, lz4, chunkBytes] {
        talvex::ChildCommand command;
        command.argv = {"/usr/bin/python3", "-c", kWriteBagScript, feedPath, bagPath, lz4 ? "lz4" : "none"};
        if (chunkBytes > 0) command.argv.push_back(talvex::formatInt((long long)chunkBytes));
        command.onStderrLine = [this](const std::string& line) { errText += line + "\n"; };
        result = talvex::runChild(command);
        // Stored last, so whoever reads true here can also read result and errText.
        finished = true;
    });
}

}  // namespace quarlis::scansim

#include "testing/scansim/writers.h"

#include "testing/scansim/write_bag_script.h"

namespace quarlis::scansim {

void BagWriter::start(const std::string& feedPath, const std::string& bagPath, bool lz4) {
    thread = std::thread([this, feedPath, bagPath, lz4] {
        talvex::ChildCommand command;
        command.argv = {"/usr/bin/python3", "-c", kWriteBagScript, feedPath, bagPath, lz4 ? "lz4" : "none"};
        command.onStderrLine = [this](const std::string& line) { errText += line + "\n"; };
        result = talvex::runChild(command);
        finished = true;
    });
}

}  // namespace quarlis::scansim

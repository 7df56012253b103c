#pragma once
// Headless Chromium (Debian's) driven by puppeteer-core under node, one
// browser per call: `body` is the body of an async JavaScript function of
// (browser, args, helpers) whose result is printed as JSON on standard
// output. WebGL runs on SwiftShader. A missing node, npm module or chromium
// fails the test, never skips it.
#include "testing/peers.h"

#include <string>
#include <vector>

namespace quarlis::testing {

// `helpers` offers:
//   helpers.newPage(width, height): a page that records every request URL
//     (page.requests) and every page error (page.errors);
//   helpers.sleep(ms);
//   helpers.until(page, fn, arg, timeoutMs): page.waitForFunction with a
//     timeout that names `fn` in its error, stretched by helpers.patience;
//   helpers.patience: 1, or more on machines with fewer than eight
//     processors (multiply a script's own time-outs by it);
//   helpers.section(out, name, async () => …): runs a part of the script,
//     keeping its failure as out[name].error so that later parts still run.
PeerRun runChromium(const std::string& body, const std::vector<std::string>& args = {});

}  // namespace quarlis::testing

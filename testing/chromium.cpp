/*
 * Runs a piece of JavaScript against a headless browser by putting it between two fixed halves of
 * a node script. The first half launches the browser and opens an async function, the caller's
 * text becomes its body, and the second half closes the function and the browser and prints the
 * result. Neither half parses alone, so brackets changed in one must be matched in the other.
 */
#include "testing/chromium.h"

namespace quarlis::testing {

namespace {

// Patience is 8 over the processors, rounded up and at least 1: with two processors it is 4, and
// the default wait of 20 seconds becomes 80.
const char* kPrelude = R"(
const path = require('path');
const { execFileSync } = require('child_process');
const os = require('os');
const puppeteer = require(path.join(execFileSync('npm', ['root', '-g']).toString().trim(), 'puppeteer-core'));
const args = process.argv.slice(1);
// Waits stretch on machines with few processors (counted as this process may
// use them): there the browser shares two with the other tests' work.
const processors = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const helpers = {
  browser: null,
  patience: Math.max(1, Math.ceil(8 / Math.max(1, processors))),
  async newPage(width, height) {
    const page = await helpers.browser.newPage();
    await page.setViewport({ width: width || 800, height: height || 600 });
    page.requests = [];
    page.errors = [];
    page.on('request', (r) => page.requests.push(r.url()));
    page.on('pageerror', (e) => page.errors.push(String(e)));
    return page;
  },
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  async until(page, fn, arg, timeout) {
    try {
      return await page.waitForFunction(fn, { timeout: (timeout || 20000) * helpers.patience, polling: 100 }, arg);
    } catch (e) {
      throw new Error('waited for ' + String(fn).slice(0, 160) + ': ' + e.message);
    }
  },
  async section(out, name, fn) {
    out[name] = out[name] || {};
    try {
      await fn(out[name]);
    } catch (e) {
      out[name].error = String(e && e.stack ? e.stack : e);
    }
  },
};
(async () => {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
  });
  helpers.browser = browser;
  let out;
  try {
    out = await (async (browser, args, helpers) => {
)";

// The browser is closed even when the body throws; the error then goes to standard error with exit
// code 1. A body that returns nothing prints null, so the output is still JSON.
const char* kEnd = R"(
    })(browser, args, helpers);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out === undefined ? null : out));
})().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
)";

}  // namespace

PeerRun runChromium(const std::string& body, const std::vector<std::string>& args)
{
    // With -e there is no script path in process.argv, so the caller's arguments start at index 1,
    // where the prelude slices.
    std::vector<std::string> argv{"node", "-e", std::string(kPrelude) + body + kEnd};
    argv.insert(argv.end(), args.begin(), args.end());
    return runPeer(argv, "chromium nodejs npm (puppeteer-core: scripts/install-deps)");
}

}  // namespace quarlis::testing

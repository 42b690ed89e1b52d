#pragma once
// The steps the browser driver (browser.mjs) printed, one JSON object a
// line with its name under "step", by name.

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/base/testing/shell.h"

namespace kestramar::testutil {

inline std::map<std::string, boost::json::object> BrowserSteps(const std::string& out) {
  std::map<std::string, boost::json::object> steps;
  std::string line;
  for (char ch : out) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    boost::json::object o = boost::json::parse(line).as_object();
    steps[std::string(o.at("step").as_string())] = std::move(o);
    line.clear();
  }
  return steps;
}

// Why the browser tests cannot run here (Chromium or the driver's
// packages missing), or empty.
inline std::string BrowserMissing() {
  if (std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists(KM_SIGNIN_BROWSER_MODULES)) return "";
  return "Chromium or the browser driver is not installed (scripts/setup.sh installs both unless "
         "KM_BROWSER_TESTS=0)";
}

// One run of the driver (KM_SIGNIN_BROWSER_SCRIPT, with playwright-core
// from KM_SIGNIN_BROWSER_MODULES, both defined by the test's target) in a
// scratch folder of its own: its steps, exit status and standard error.
struct BrowserRun {
  std::map<std::string, boost::json::object> steps;
  int status = 0;
  std::string err;
};
inline BrowserRun RunBrowserDriver(const std::string& server, const std::string& public_url,
                                   const std::string& scenario, const std::vector<std::string>& extra = {}) {
  namespace fs = std::filesystem;
  const fs::path scratch = fs::temp_directory_path() / ("kmbr-" + std::to_string(getpid()) + "-" + scenario);
  fs::create_directories(scratch);
  std::string cmd = "KM_NODE_MODULES=" + std::string(KM_SIGNIN_BROWSER_MODULES) +
                    " node " + std::string(KM_SIGNIN_BROWSER_SCRIPT) + " " + server + " " + public_url + " " +
                    scratch.string() + " " + scenario;
  for (const std::string& arg : extra) cmd += " '" + arg + "'";
  const base::testutil::CmdResult r = base::testutil::Sh(cmd + " 2>" + (scratch / "stderr").string());
  BrowserRun run;
  run.steps = BrowserSteps(r.out);
  run.status = r.status;
  std::ifstream err(scratch / "stderr");
  run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  fs::remove_all(scratch);
  return run;
}

}  // namespace kestramar::testutil

#include "platform/jose/testing/node_jose.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>

#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::jose::testing {

namespace fs = std::filesystem;

NodeJose RunNodeJose(const boost::json::object& input) {
  NodeJose out;
  if (base::testutil::Sh("command -v node").status != 0) {
    out.missing = true;
    out.why = "node is not installed";
    return out;
  }
  const fs::path dir = KM_JOSE_CHECKERS_DIR;
  if (!fs::exists(dir / ".installed")) {
    out.missing = true;
    out.why = "the JOSE checker is not installed in " + dir.string() + " (run scripts/setup.sh)";
    return out;
  }
  base::testutil::TempDir tmp("km-jose-");
  const std::string file = tmp.File("input.json");
  {
    std::ofstream f(file);
    f << boost::json::serialize(input);
  }
  const auto r = base::testutil::Sh("node '" KM_JOSE_CHECK_SCRIPT "' '" + dir.string() + "' '" + file + "'");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.out, ec);
  if (r.status != 0 || ec || !v.is_object()) {
    out.why = "the JOSE checker failed: " + r.out;
    return out;
  }
  out.answer = std::move(v.as_object());
  return out;
}

}  // namespace kestramar::jose::testing

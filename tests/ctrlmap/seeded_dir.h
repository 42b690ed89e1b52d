#pragma once
// A fresh data directory prepared by km-ctrlmap-seed for the public URL
// "https://localhost:8443", removed with its contents when the object goes,
// and the seed's "name=value" lines.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"

namespace kestramar::testutil {

struct SeededDir {
  explicit SeededDir(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir);
    data = (dir / "data").string();
    seed = base::testutil::Sh(std::string(KM_CTRLMAP_SEED) + " " + data + " " + key + " " + url);
    std::istringstream in(seed.out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ~SeededDir() { std::filesystem::remove_all(dir); }
  SeededDir(const SeededDir&) = delete;
  SeededDir& operator=(const SeededDir&) = delete;

  // The server's self-signed certificate, once it has started on `data`.
  std::string CaFile() const { return (dir / "data" / "tls" / "selfsigned.crt").string(); }

  const std::string key = base::Base64Encode(std::string(32, 'k'));  // the master key
  const std::string url = "https://localhost:8443";
  std::filesystem::path dir;
  std::string data;
  base::testutil::CmdResult seed;  // what the seed program printed, and its status
  std::map<std::string, std::string> values;
};

}  // namespace kestramar::testutil

#include "platform/ssh/host_key.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/encoding.h"

namespace kestramar::ssh {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/km-hostkey-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The written file is what OpenSSH's own tools and libssh read: the key
// type, the comment, and the same public key on both sides.
TEST(HostKey, ReadByOpenSSHAndLibssh) {
  TempDir dir;
  const std::string path = dir.path + "/key";
  Ed25519Key k = GenerateEd25519();
  const std::string pem = EncodeOpenSSHPrivateKey(k, "kestramar host key", 0x01020304);
  {
    std::ofstream f(path);
    f << pem;
  }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  const std::string fp = run("ssh-keygen -l -f " + path + " 2>&1");
  EXPECT_NE(fp.find("(ED25519)"), std::string::npos) << fp;
  EXPECT_NE(fp.find("kestramar host key"), std::string::npos) << fp;

  const std::string wantPub =
      "ssh-ed25519 " + base::Base64Encode(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) +
                                          std::string(reinterpret_cast<const char*>(k.pub.data()), 32));
  EXPECT_EQ(run("ssh-keygen -y -f " + path + " 2>&1").substr(0, wantPub.size()), wantPub);

  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
  EXPECT_EQ(ssh_key_type(key), SSH_KEYTYPE_ED25519);
  EXPECT_TRUE(ssh_key_is_private(key));
  ssh_key_free(key);
}

// Lines are wrapped at 70 characters and two new keys differ.
TEST(HostKey, FreshKeysAndLayout) {
  const std::string a = GenerateHostKeyPEM("c");
  const std::string b = GenerateHostKeyPEM("c");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(a.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  std::size_t start = a.find('\n') + 1;
  while (true) {
    std::size_t end = a.find('\n', start);
    std::string line = a.substr(start, end - start);
    if (line.starts_with("-----END")) break;
    EXPECT_LE(line.size(), 70u);
    start = end + 1;
  }
}

}  // namespace
}  // namespace kestramar::ssh

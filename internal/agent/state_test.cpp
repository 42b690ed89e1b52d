/*
 * Exercises the agent's state file in two layers: the text codec by itself, with golden files and
 * small indentation samples, and then whole agents created over a directory that holds such a
 * file. The agent tests put a text at StatePath() or leave it absent, create an agent, and compare
 * what it reports with what is on disk. Saves pass through a second name, the state path plus
 * ".tmp", so the later tests occupy that name with a file, a link or a directory to steer how a
 * save goes.
 */
#include "internal/agent/state.h"

#include <unistd.h>

#include <regex>

#include "internal/agent/agent_fixture.h"
#include "internal/localapi/error.h"

namespace kestramar::agent {
namespace {

TEST(StateFile, GoldensDecodeAndEncodeBackByteForByte) {
  for (const char* name : {"fresh.json", "enrolled.json", "shared.json", "full.json"}) {
    SCOPED_TRACE(name);
    const std::string text = Golden(name);
    ASSERT_FALSE(text.empty());
    auto st = DecodeState(text);
    ASSERT_TRUE(st) << st.error().message();
    // Comparing bytes rather than decoded values also pins member order and white space.
    EXPECT_EQ(EncodeState(*st), text);
  }
  auto full = DecodeState(Golden("full.json"));
  ASSERT_TRUE(full && full->Netmap);
  EXPECT_FALSE(full->Netmap->peers.empty());
  EXPECT_TRUE(full->TrustedCA && full->enrolled());
}

TEST(StateFile, Indentation) {
  struct Case {
    std::string_view compact, want;
  };
  // Empty containers stay closed up on one line, while each level of nesting adds two spaces: the
  // null in the third case lies inside three brackets, so its line starts with six.
  const Case cases[] = {
      {R"({})", "{}"},
      {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"({"a":[1,{"b":null}]})", "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}"},
      // Structural bytes inside strings, and escaped quotes, stay as they are.
      {R"({"k":"a,b:{[\"]}\\"})", "{\n  \"k\": \"a,b:{[\\\"]}\\\\\"\n}"},
  };
  for (const auto& c : cases) {
    std::string out;
    Indent(c.compact, out);
    EXPECT_EQ(out, c.want) << c.compact;
  }
}

TEST_F(AgentTest, AFreshDirectoryGivesNeedsLoginAndTheFileAtOnce) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), "needs_login");
  const std::string text = ReadAll(StatePath());
  // regex_match has to cover the whole text, so an additional member or a trailing newline fails
  // here too.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n"
                                                "  \"serverKey\": \"mkey:0{64}\",\n"
                                                "  \"machineKey\": \"privkey:[0-9a-f]{64}\",\n"
                                                "  \"wantRunning\": false,\n"
                                                "  \"prefs\": \\{\n"
                                                "    \"advertiseRoutes\": null\n"
                                                "  \\}\n"
                                                "\\}")))
      << text;
  // The file holds the machine's private key as plain hex, hence owner-only access to it and to
  // its directory.
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_EQ(Mode(dir.File("node")), 0700u);
  a->Close();
}

TEST_F(AgentTest, AZeroMachineKeyGetsANewOneWrittenAtOnce) {
  std::string text = Golden("enrolled.json");
  // The replacement keeps the 64 hex digits, so the text still decodes and only the key's value
  // differs.
  text = std::regex_replace(text, std::regex("privkey:7077[0-9a-f]*"), "privkey:" + std::string(64, '0'));
  WriteState(text);
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  // Read before Close, so the new key must have reached the disk while the agent was being
  // created.
  auto st = DecodeState(ReadAll(StatePath()));
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Machine.IsZero());
  EXPECT_EQ(a->State(), "stopped");
  a->Close();
}

TEST_F(AgentTest, BadStateFilesFailNewAndAreLeftAsTheyWere) {
  const std::string enrolled = Golden("enrolled.json");
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  };
  // Each text breaks at another stage: cutting 20 bytes leaves the JSON unclosed, "zz5a" keeps the
  // key's length but is not hex, and cutting the final newline and brace makes room for a netmap
  // of the wrong type. An empty file counts as damaged, unlike an absent one.
  const Case cases[] = {
      {"truncated", enrolled.substr(0, enrolled.size() - 20), "invalid JSON"},
      {"wrong key text", std::regex_replace(enrolled, std::regex("mkey:5a5a"), "mkey:zz5a"), "want 32 hex-encoded"},
      {"netmap as a list", enrolled.substr(0, enrolled.size() - 2) + ",\n  \"netmap\": []\n}", "netmap"},
      {"empty", "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.text);
    auto a = Agent::New(MakeConfig());
    ASSERT_FALSE(a);
    const std::string& msg = a.error().message();
    EXPECT_TRUE(msg.starts_with("state " + StatePath() + ": ")) << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    // A refused file keeps its bytes, so the keys in it are not lost to a fresh state.
    EXPECT_EQ(ReadAll(StatePath()), c.text);
  }
}

TEST_F(AgentTest, SavesReplaceAnOldTemporaryFileOrLinkAndKeepBothPrivate) {
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  const std::string tmp = StatePath() + ".tmp";
  // A leftover readable temporary file.
  WriteAll(tmp, "old");
  // Writing into this file in place would keep its 0644 mode, and a rename would then carry that
  // mode to the state file.
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  ASSERT_TRUE(testing::Access::Save(*a));
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // A link planted at the temporary name: its target is not written.
  const std::string target = dir.File("elsewhere");
  WriteAll(target, "untouched");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(testing::Access::Save(*a));
  EXPECT_EQ(ReadAll(target), "untouched");
  // A chmod that followed the link would leave the text alone and show only in the mode.
  EXPECT_EQ(Mode(target), 0644u);
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(tmp));
  EXPECT_TRUE(DecodeState(ReadAll(StatePath())));
  a->Close();
}

TEST_F(AgentTest, AFailingSaveFailsUpBeforeTheEngineAndDownAfterStopping) {
  WriteState(Golden("enrolled.json"));
  auto a = NewAgent(MakeConfig());
  ASSERT_TRUE(a);
  const std::string before = ReadAll(StatePath());
  // A directory at the temporary name cannot be replaced: every save fails.
  ASSERT_TRUE(std::filesystem::create_directory(StatePath() + ".tmp"));
  base::Status up = a->Up();
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message().find("state.json.tmp"), std::string::npos) << up.error().message();
  // Up saves before it starts anything, so a failed save leaves no engine to take down.
  EXPECT_EQ(engine.Starts(), 0);
  EXPECT_EQ(a->State(), "stopped");

  std::filesystem::remove(StatePath() + ".tmp");
  ASSERT_TRUE(a->Up());
  EXPECT_EQ(engine.Running(), 1);
  ASSERT_TRUE(std::filesystem::create_directory(StatePath() + ".tmp"));
  // Down goes the other way: its error reports the save, but the engine has been closed all the
  // same.
  base::Status down = Run(a->Down());
  EXPECT_FALSE(down);
  EXPECT_EQ(engine.Running(), 0);
  EXPECT_EQ(a->State(), "stopped");
  std::filesystem::remove(StatePath() + ".tmp");
  a->Close();
  EXPECT_NE(ReadAll(StatePath()), before);
}

}  // namespace
}  // namespace kestramar::agent

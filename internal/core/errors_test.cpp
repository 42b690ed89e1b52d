/*
 * Checks how domain errors are built, wrapped, mapped and rendered, and holds the package's
 * sources against the error catalogue. For the second part a small text scanner reads the sources:
 * named constants are collected into a map, the scan turns each recognised construction into a
 * record with its place, and the records are then compared with the catalogue. The constants of
 * all sources must be collected before the first scan, because a code given by an unknown name is
 * skipped without a report. The scanner has its own test on a made-up source text.
 */
#include "internal/core/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/core/catalogue.h"
#include "internal/db/dbtx.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

TEST(ErrorsTest, ConstructorsAndWrapping) {
  const Error nf = *AsError(ErrNotFound("org"));
  EXPECT_EQ(nf, (Error{404, "not_found", "org not found", ""}));
  EXPECT_EQ(nf.Text(), "not_found: org not found");

  const auto bad = ErrBadRequest("invalid_cidr", "orgDefaults.ipv4Range", "{} is not a valid network prefix",
                                 base::Quote("10.0.0.1/8"));
  EXPECT_EQ(*AsError(bad), (Error{400, "invalid_cidr", "\"10.0.0.1/8\" is not a valid network prefix",
                                  "orgDefaults.ipv4Range"}));
  // A wrapped error keeps its status.
  const Error* wrapped = AsError(bad.Wrap("update settings").Wrap("handler"));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->Status, 400);
}

TEST(ErrorsTest, NotFoundAndUniqueLeaveOtherFailuresAlone) {
  const auto no_rows = base::Failure::Of(db::kNoRows).Wrap("get org").Wrap("load");
  EXPECT_EQ(*AsError(notFound(no_rows, "org")), *AsError(ErrNotFound("org")));
  const base::Failure other("disk I/O error");
  // The whole message is compared, which shows that the failure comes back unchanged and not
  // merely without a domain error.
  EXPECT_EQ(notFound(other, "org").message(), "disk I/O error");
  EXPECT_EQ(AsError(notFound(other, "org")), nullptr);

  const base::Failure unique("create org: UNIQUE constraint failed: orgs.slug");
  EXPECT_EQ(*AsError(uniqueErr(unique, "slug_taken", "slug is already in use")),
            (Error{409, "slug_taken", "slug is already in use", ""}));
  // This text also holds "constraint failed", so the case proves that the word UNIQUE decides and
  // not the rest of the database's wording.
  const base::Failure foreign("create org: FOREIGN KEY constraint failed");
  EXPECT_EQ(uniqueErr(foreign, "slug_taken", "x").message(), foreign.message());
  EXPECT_EQ(AsError(uniqueErr(foreign, "slug_taken", "x")), nullptr);

  // These calls take the Result overloads, which return a success before they look at any failure.
  base::Result<int> ok = 3;
  EXPECT_EQ(*uniqueErr(ok, "slug_taken", "x"), 3);
  EXPECT_EQ(*notFound(ok, "org"), 3);
}

TEST(ErrorsTest, RestBodyLeavesAnEmptyFieldOut) {
  EXPECT_EQ(AsError(ErrBadRequest("invalid_name", "", "name is required"))->JSON(),
            R"({"code":"invalid_name","message":"name is required"})");
  EXPECT_EQ(AsError(ErrBadRequest("invalid_name", "name", "name is required"))->JSON(),
            R"({"code":"invalid_name","field":"name","message":"name is required"})");
  // The fixed errors of the process, also found through wrapping.
  const base::Failure gone = ErrConfigGone().ToFailure().Wrap("pickup");
  EXPECT_EQ(AsError(gone)->Status, 410);
  EXPECT_EQ(AsError(ErrWireGuardDisabled().ToFailure())->Status, 403);
  const base::Failure key = controlproto::ToFailure(ErrAuthKeyInvalid()).Wrap("register");
  ASSERT_NE(controlproto::AsError(key), nullptr);
  EXPECT_EQ(*controlproto::AsError(key), ErrAuthKeyInvalid());
  EXPECT_EQ(ErrAuthKeyInvalid().HTTPStatus(), 403);
  // Both refusals carry the same code, so only the message tells a pre-auth key from an enrolment
  // token.
  EXPECT_EQ(ErrEnrollTokenInvalid().code, ErrAuthKeyInvalid().code);
  EXPECT_NE(ErrEnrollTokenInvalid().message, ErrAuthKeyInvalid().message);
  EXPECT_EQ(ErrNodeKeyInUse().HTTPStatus(), 409);
  EXPECT_TRUE(base::Failure::Of(kInvalidGrant).Wrap("token").Is(kInvalidGrant));
  EXPECT_FALSE(base::Failure::Of(kInvalidGrant).Is(kInvalidCredential));
}

// ---- Every code the package builds is in the catalogue.

// One error the sources build: a constructor call or a direct Error value
// whose code is written out (or named by a constant defined in the sources).
struct Built {
  // The scanner's test prints these values as 0, 1 and 2 in its expected strings, so a new order
  // here breaks it.
  enum Kind { kDomain, kNotFoundKind, kControl } kind;
  // The scan also stores 404 for a not_found and 0 for a control error, but the catalogue
  // comparison reads the status of domain errors alone.
  int status;         // kDomain
  std::string code;   // the code, or the kind of a not_found
  std::string where;  // file:line
};

// Reads the comma-separated arguments of the call whose "(" is at `open`;
// strings, characters and nested brackets are kept whole. Empty when the
// call does not close.
std::vector<std::string> CallArgs(std::string_view text, std::size_t open) {
  // One depth counter serves all three bracket kinds, and only commas at depth 1 separate
  // arguments. From ("a,b", g(x, y)) come two arguments, "a,b" with its quotes and g(x, y) with
  // its leading blank, so callers trim. A call without arguments gives one empty string, which
  // keeps it apart from the empty list of an unclosed call.
  std::vector<std::string> args;
  std::string cur;
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t start = i;
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // literal. The loop stops on the closing quote, and the outer loop then moves past it.
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      cur.append(text.substr(start, i - start + 1));
      continue;
    }
    if (c == '(' || c == '{' || c == '[') {
      // The outermost bracket is dropped; nested ones fall through and stay part of the argument
      // text.
      if (depth++ == 0) continue;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) {
        args.push_back(cur);
        return args;
      }
    } else if (c == ',' && depth == 1) {
      args.push_back(std::exchange(cur, {}));
      continue;
    }
    cur += c;
  }
  return {};
}

std::string Trim(std::string s) { return std::string(base::TrimSpace(s)); }

// The text of a string literal argument, possibly inside std::string(...)
// or named by one of `constants`; nullopt for anything else.
std::optional<std::string> Literal(std::string arg, const std::map<std::string, std::string>& constants) {
  arg = Trim(arg);
  // One layer of each wrapper is peeled, std::string first, so std::string(std::string_view("x"))
  // comes down to "x". The bracket in the prefix keeps std::string from matching std::string_view.
  for (std::string_view wrapper : {"std::string(", "std::string_view("}) {
    if (arg.starts_with(wrapper) && arg.ends_with(")"))
      arg = Trim(arg.substr(wrapper.size(), arg.size() - wrapper.size() - 1));
  }
  // The second quote must be the last character. Adjacent literals such as "a" "b" therefore do
  // not count as one literal, and neither does text with an escaped quote inside.
  if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"' && arg.find('"', 1) == arg.size() - 1) {
    return arg.substr(1, arg.size() - 2);
  }
  // Qualifiers are dropped because the map holds bare names: controlproto::kNotServing is looked
  // up as kNotServing.
  const std::size_t colon = arg.rfind("::");
  const std::string name = colon == std::string::npos ? arg : arg.substr(colon + 2);
  if (auto it = constants.find(name); it != constants.end()) return it->second;
  return std::nullopt;
}

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// have for bytes outside ASCII.
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `kName = "text"` definitions, by name.
void CollectConstants(std::string_view text, std::map<std::string, std::string>& out) {
  // The blank before the k makes sure that a name starts there. A name followed by something other
  // than an equals sign and a string literal is passed over, as with kMaxExpiryAhead{...} or a
  // number.
  for (std::size_t at = text.find(" k"); at != std::string_view::npos; at = text.find(" k", at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() && IdentChar(text[end])) ++end;
    std::size_t eq = end;
    while (eq < text.size() && text[eq] == ' ') ++eq;
    if (eq >= text.size() || text[eq] != '=') continue;
    std::size_t q = eq + 1;
    while (q < text.size() && text[q] == ' ') ++q;
    if (q >= text.size() || text[q] != '"') continue;
    const std::size_t close = text.find('"', q + 1);
    if (close == std::string_view::npos) continue;
    // The name runs from the k, one past the blank, up to end. emplace keeps the first text when a
    // name turns up again, so the order in which files are collected decides between equal names.
    out.emplace(std::string(text.substr(at + 1, end - at - 1)),
                std::string(text.substr(q + 1, close - q - 1)));
  }
}

// The errors built in `text` of file `file`.
std::vector<Built> ScanErrors(std::string_view text, const std::string& file,
                              const std::map<std::string, std::string>& constants) {
  std::vector<Built> out;
  // Lines count from 1: the newlines before the position, plus one.
  auto line_of = [&](std::size_t at) {
    return file + ":" +
           std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
  };
  // Occurrences of `name` as a whole identifier; `after` is the index just past it.
  auto each = [&](std::string_view name, auto&& fn) {
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      // A match inside a longer identifier is no use of the name: AsError and ErrorsTest both
      // contain Error and are rejected, one by the character before and the other by the one
      // after.
      if (at > 0 && IdentChar(text[at - 1])) continue;
      const std::size_t after = at + name.size();
      if (after < text.size() && IdentChar(text[after])) continue;
      fn(at, after);
    }
  };
  // The scan takes the status from this table and not from the constructor's body, so the numbers
  // must agree with those in errors.h.
  const std::pair<std::string_view, int> constructors[] = {
      {"ErrBadRequest", 400}, {"ErrConflict", 409}, {"ErrForbidden", 403}, {"ErrUnauthorized", 401}};
  for (const auto& [name, status] : constructors) {
    each(name, [&, status = status](std::size_t at, std::size_t after) {
      if (after >= text.size() || text[after] != '(') return;
      const auto args = CallArgs(text, after);
      if (args.empty()) return;
      // Declarations reach this point too, since a parameter list reads like a call. Their first
      // argument, such as std::string_view code, is neither a literal nor a known constant and is
      // dropped.
      if (auto code = Literal(args[0], constants))
        out.push_back({Built::kDomain, status, *code, line_of(at)});
    });
  }
  each("uniqueErr", [&](std::size_t at, std::size_t after) {
    if (after >= text.size() || text[after] != '(') return;
    const auto args = CallArgs(text, after);
    // The code is the second argument, after the failure or result, and the status is the 409 that
    // uniqueErr gives.
    if (args.size() < 2) return;
    if (auto code = Literal(args[1], constants)) out.push_back({Built::kDomain, 409, *code, line_of(at)});
  });
  each("ErrNotFound", [&](std::size_t at, std::size_t after) {
    if (after >= text.size() || text[after] != '(') return;
    const auto args = CallArgs(text, after);
    if (args.empty()) return;
    // A kind may be named by a constant: ErrNotFound(kExternalExitKind) is recorded as "external
    // exit".
    if (auto kind = Literal(args[0], constants))
      out.push_back({Built::kNotFoundKind, 404, *kind, line_of(at)});
  });
  // Error{status, code, ...}, Error e{...} and controlproto::Error{code, ...}.
  each("Error", [&](std::size_t at, std::size_t after) {
    // The prefix is 14 characters long, and the test of the position comes first so that the
    // unsigned subtraction cannot wrap around.
    const bool control = at >= 14 && text.substr(at - 14, 14) == "controlproto::";
    std::size_t brace = after;
    while (brace < text.size() && (text[brace] == ' ' || IdentChar(text[brace]))) ++brace;
    if (brace >= text.size() || text[brace] != '{') return;
    auto args = CallArgs(text, brace);
    if (args.empty()) return;
    for (auto& a : args) {
      a = Trim(a);
      // Designated initialisers lose their name, so ".Status = 410" becomes "410" and both forms
      // can be read by position. C++ requires designators in declaration order, which keeps status
      // before code. Only arguments that begin with a dot are cut, so an equals sign inside a
      // message does no harm.
      if (const auto eq = a.find('='); a.starts_with(".") && eq != std::string::npos)
        a = Trim(a.substr(eq + 1));
    }
    if (control) {
      // A control-protocol error starts with its code and names no HTTP status, hence the 0.
      if (auto code = Literal(args[0], constants)) out.push_back({Built::kControl, 0, *code, line_of(at)});
      return;
    }
    // Three digits are required, which leaves out errors built from variables, as in Error{status,
    // ...}, and the body of the struct's own definition. It also means that std::stoi below gets a
    // number it can read.
    if (args.size() < 2 || args[0].size() != 3 || !std::all_of(args[0].begin(), args[0].end(), ::isdigit))
      return;
    if (auto code = Literal(args[1], constants)) {
      out.push_back({Built::kDomain, std::stoi(args[0]), *code, line_of(at)});
    }
  });
  return out;
}

// Problems of the errors built in `text`; each names its place.
std::vector<std::string> CatalogueProblems(const std::vector<Built>& built) {
  // Domain errors are looked up by status and code together, a not_found by its kind and a control
  // error by its code. Records are not merged, so the same uncatalogued code is reported at each
  // place that builds it.
  std::vector<std::string> problems;
  const auto kinds = NotFoundKinds();
  const auto control = ControlErrors();
  for (const auto& b : built) {
    switch (b.kind) {
      case Built::kDomain:
        if (!FindInCatalogue(b.status, b.code)) {
          problems.push_back(fmt::format("{}: {} {} is not in the catalogue", b.where, b.status, b.code));
        }
        break;
      case Built::kNotFoundKind:
        if (std::find(kinds.begin(), kinds.end(), b.code) == kinds.end()) {
          problems.push_back(fmt::format("{}: \"{} not found\" names no catalogued kind", b.where, b.code));
        }
        break;
      case Built::kControl:
        if (std::none_of(control.begin(), control.end(), [&](const auto& e) { return e.Code == b.code; })) {
          problems.push_back(
              fmt::format("{}: control-protocol code {} is not in the catalogue", b.where, b.code));
        }
        break;
    }
  }
  return problems;
}

TEST(Catalogue, TheScannerFindsEveryFormOfBuildingAnError) {
  const std::string source = R"cpp(
    constexpr std::string_view kTaken = "slug_taken";
    return ErrBadRequest("invalid_slug", "slug", "{} is bad, (really)", base::Quote(s));
    return ErrConflict(kTaken, "slug is already in use");
    return uniqueErr(r.error().Wrap("create"), "team_exists", "a team with this name exists");
    return Error{429, "rate_limited", "too many attempts, try again later", ""}.ToFailure();
    static const Error e{403, "made_up", "x", ""};
    Error{.Status = 410, .Code = std::string("config_gone"), .Message = "m", .Field = ""};
    return controlproto::ToFailure(controlproto::Error{std::string(controlproto::kNotServing), "x"});
    return notFound(r, "team"), ErrNotFound("teapot");
    base::Failure ErrBadRequest(std::string_view code, std::string_view field);  // not a use
    return Error{status, std::string(code), "", ""};  // built from values: not checked here
  )cpp";
  std::map<std::string, std::string> constants;
  CollectConstants(source, constants);
  // The second call adds to the same map, just as the package test below combines the
  // control-protocol constants with its own.
  CollectConstants("inline constexpr std::string_view kNotServing = \"not_serving\";", constants);
  const auto built = ScanErrors(source, "x.cpp", constants);
  std::vector<std::string> found;
  for (const auto& b : built)
    found.push_back(fmt::format("{} {} {}", static_cast<int>(b.kind), b.status, b.code));
  // The scan goes through the text once per constructor name, so records are grouped by form and
  // not by place. Sorting frees the comparison from that order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"0 400 invalid_slug", "0 403 made_up", "0 409 slug_taken",
                                             "0 409 team_exists", "0 410 config_gone", "0 429 rate_limited",
                                             "1 404 teapot", "2 0 not_serving"}));
  EXPECT_THAT(CatalogueProblems(built),
              ::testing::UnorderedElementsAre("x.cpp:7: 403 made_up is not in the catalogue",
                                              "x.cpp:10: \"teapot not found\" names no catalogued kind"));
}

TEST(Catalogue, EveryErrorThisPackageBuildsIsCatalogued) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const fs::path dir = KM_CORE_SOURCE_DIR;
  std::map<fs::path, std::string> sources;
  // The iterator does not descend into subfolders, so only files directly in the package folder
  // are read.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& p = entry.path();
    const std::string name = p.filename().string();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    // Tests build errors that are not meant to be catalogued, such as made_up above, and would
    // fail the comparison.
    if (name.ends_with("_test.cpp") || name.starts_with("testing.")) continue;
    sources[p] = read(p);
  }
  // Stops the test when the folder is not the package's, where the scan would have nothing
  // meaningful to compare.
  ASSERT_TRUE(sources.count(dir / "errors.h")) << dir;
  std::map<std::string, std::string> constants;
  // Collected first, so the control-protocol text is the one kept when a source defines the same
  // name.
  CollectConstants(read(dir / ".." / "controlproto" / "errors.h"), constants);
  for (const auto& [p, text] : sources) CollectConstants(text, constants);
  std::vector<Built> built;
  for (const auto& [p, text] : sources) {
    auto found = ScanErrors(text, p.filename().string(), constants);
    built.insert(built.end(), found.begin(), found.end());
  }
  // The scan sees the constructors' own errors, so it reads what it should.
  auto has = [&](std::string_view code) {
    return std::any_of(built.begin(), built.end(), [&](const Built& b) { return b.code == code; });
  };
  // An empty scan would pass the next check unnoticed. not_found is written in errors.h and the
  // other two in errors.cpp, so headers and source files must both have been read.
  EXPECT_TRUE(has("not_found") && has("wireguard_disabled") && has("config_gone"));
  EXPECT_THAT(CatalogueProblems(built), ::testing::IsEmpty());
}

TEST(Catalogue, EntriesAreWellFormed) {
  for (const auto& e : Catalogue()) {
    EXPECT_TRUE(e.Status == 400 || e.Status == 401 || e.Status == 403 || e.Status == 404 || e.Status == 409 ||
                e.Status == 410 || e.Status == 429 || e.Status == 500)
        << e.Code;
    EXPECT_FALSE(e.Areas.empty()) << e.Code;
    const bool snake = std::all_of(e.Code.begin(), e.Code.end(),
                                   [](char c) { return std::islower(c) || std::isdigit(c) || c == '_'; });
    // invalidValue is the single exception to lower snake case.
    EXPECT_TRUE(snake || e.Code == "invalidValue") << e.Code;
    if (e.Status != 400) {
      EXPECT_TRUE(e.Field.empty()) << e.Code;
    }
  }
  // One code may stand under several statuses. The 409 look-up shows that the status takes part in
  // the search and that a known code alone is not enough.
  EXPECT_NE(FindInCatalogue(400, "invalid_code"), nullptr);
  EXPECT_NE(FindInCatalogue(401, "invalid_code"), nullptr);
  EXPECT_EQ(FindInCatalogue(409, "invalid_code"), nullptr);
}

}  // namespace
}  // namespace kestramar::core

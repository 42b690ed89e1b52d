/*
 * Implements the command-line client that drives the local node over a socket. Run takes --socket
 * out of the arguments, builds a localapi::Client and an Env around it, and hands the rest to one
 * function per command. A command registers its flags, checks its arguments, calls the client and
 * then prints the result, or ends through Failed (status 1) or Usage (status 2). Env only refers
 * to the client, which lives in Run's frame, so nothing may keep an Env after its command returns.
 */
#include "cmd/kestramar/commands.h"

#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "cmd/common/flags.h"
#include "internal/localapi/client.h"
#include "platform/base/decimal.h"

namespace kestramar::cmd {

namespace {

constexpr std::string_view kUsage =
    "usage: kestramar [--socket PATH] <command> [flags] [arguments]\n"
    "\n"
    "Commands:\n"
    "  login [--server URL] [--auth-key K] [--org SLUG] [--stationary] [--node-token T]\n"
    "        [--hostname H] [--server-ca FILE] [--no-wait]   log the node in\n"
    "  logout                                                 log the node out\n"
    "  up, down                                               start or stop the node\n"
    "  status [--json]                                        the node and its peers\n"
    "  ping TARGET [--count N]                                ping a peer\n"
    "  whois ADDR [--json]                                    the peer that has a mesh address\n"
    "  dns NAME [TYPE]                                        a DNS question through the node\n"
    "  api PATH [--out FILE]                                  a read of the server's API\n"
    "  nc [--udp] HOST PORT                                   standard input and output to a mesh host\n"
    "  set [--operator USER|UID] [--advertise-routes A,B] [--exit-node ID]\n"
    "      [--internet-off[=BOOL]] [--no-dns[=BOOL]]          change the preferences\n"
    "  internet list | use NAME | off                         the internet exit\n";

// Where a command writes, and the client it calls.
struct Env {
  const localapi::Client& api;
  // A raw descriptor, unlike the two streams, because NC polls and reads it directly.
  int in;
  std::FILE* out;
  std::FILE* err;
};

int Failed(const Env& env, std::string_view message) {
  std::fputs(fmt::format("error: {}\n", message).c_str(), env.err);
  std::fflush(env.err);
  return 1;
}
int Failed(const Env& env, const base::Failure& f) { return Failed(env, f.message()); }

int Usage(std::FILE* err, std::string_view message) {
  if (!message.empty()) std::fputs(fmt::format("{}\n", message).c_str(), err);
  std::fputs(kUsage.data(), err);
  return 2;
}

void Print(const Env& env, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), env.out);
  std::fflush(env.out);
}

// Parses a command's flags; the exit status when that ended the command.
std::optional<int> ParseFlags(FlagSet& flags, std::span<const std::string> args, const Env& env) {
  // Lets flags follow positional arguments in every command here, as in "whois ADDR --json". A
  // status of 0 from Parse means that help was printed, so callers test whether the optional is
  // set, not its number.
  flags.AllowInterspersed();
  return flags.Parse(args, env.err);
}

std::string StatusJoin(const std::vector<netip::Addr>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : " ") + a.ToString();
  return out;
}

std::string Latency(std::chrono::nanoseconds d) {
  // Nanoseconds divided by a million, to one decimal: 12,345,678 becomes "12.3ms".
  return fmt::format("{:.1f}ms", static_cast<double>(d.count()) / 1e6);
}

// ---- commands ----

int Login(std::span<const std::string> args, const Env& env) {
  FlagSet flags("login");
  localapi::LoginRequest req;
  std::string ca_file;
  bool no_wait = false;
  flags.Text("server", "URL", &req.Server, "", "the server's URL (needed the first time)");
  flags.Text("auth-key", "K", &req.AuthKey, "", "a pre-authorised key of the organisation");
  flags.Text("org", "SLUG", &req.OrgSlug, "", "the organisation to log in to with a code");
  flags.Bool("stationary", &req.Stationary, "the node stays in one place");
  flags.Text("node-token", "T", &req.NodeToken, "", "the token of a shared node");
  flags.Text("hostname", "H", &req.Hostname, "", "the node's name");
  flags.Text("server-ca", "FILE", &ca_file, "", "a PEM file of the CA that signed the server's certificate");
  flags.Bool("no-wait", &no_wait, "print how to log in and return");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (!flags.Args().empty()) return Usage(env.err, "login takes no arguments");
  if (!ca_file.empty()) {
    std::ifstream f(ca_file, std::ios::binary);
    if (!f) return Failed(env, fmt::format("read {}: {}", ca_file, std::strerror(errno)));
    std::stringstream s;
    s << f.rdbuf();
    // The file's contents are sent, not its path, so it is this process that must be able to read
    // the file.
    req.ServerCA = s.str();
  }
  auto reply = env.api.Login(req);
  if (!reply) return Failed(env, reply.error());
  std::string state = reply->State;
  // Either a user code or a login URL in the reply means that a person still has to act; with
  // neither, there is nothing to wait for.
  const bool pending = !reply->UserCode.empty() || !reply->AuthURL.empty();
  if (pending) {
    if (!reply->VerifyURL.empty() && !reply->UserCode.empty()) {
      Print(env, fmt::format("To log in, open {} and enter the code {}\n", reply->VerifyURL, reply->UserCode));
    } else {
      Print(env, fmt::format("To log in, open {}\n", reply->AuthURL));
    }
    if (no_wait) return 0;
    auto st = env.api.WaitLogin();
    if (!st) return Failed(env, st.error());
    state = st->State;
    // A WaitLogin that returns without an error is not yet a login: if the node is still in one of
    // these states, the command fails with status 1. The node's own error text is preferred to the
    // generic message.
    if (state == "needs_login" || state == "logging_in") {
      return Failed(env, st->Error.empty() ? fmt::format("the login did not complete; the node is {}", state)
                                           : st->Error);
    }
  } else {
    // The reply says how the registration went; the node's own state is
    // what the user wants to know.
    auto st = env.api.GetStatus();
    if (!st) return Failed(env, st.error());
    state = st->State;
  }
  Print(env, fmt::format("Logged in; the node is {}.\n", state));
  return 0;
}

// Runs a command that takes no arguments and has no flags of its own. The parameter call points to
// a const Client method returning base::Status, so logout, up and down share this body and differ
// only in the name and pointer that Run passes. Nothing is printed on success.
int Simple(std::string_view name, std::span<const std::string> args, const Env& env,
           base::Status (localapi::Client::*call)() const) {
  FlagSet flags(std::string{name});
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (!flags.Args().empty()) return Usage(env.err, fmt::format("{} takes no arguments", name));
  if (base::Status st = (env.api.*call)(); !st) return Failed(env, st.error());
  return 0;
}

int Status(std::span<const std::string> args, const Env& env) {
  FlagSet flags("status");
  bool json = false;
  flags.Bool("json", &json, "print the status as the node gave it");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (!flags.Args().empty()) return Usage(env.err, "status takes no arguments");
  if (json) {
    // Do hands back the raw reply, and an HTTP error is not a failed result, so the status has to
    // be checked separately. A body that parses as localapi::Error with a message supplies the
    // text; otherwise the number does, as in "HTTP 404".
    auto r = env.api.Do("GET", "status");
    if (!r) return Failed(env, r.error());
    if (r->status != 200) {
      localapi::Error e;
      if (localapi::FromJSON(r->body, e) && !e.Message.empty()) return Failed(env, e.Message);
      return Failed(env, fmt::format("HTTP {}", r->status));
    }
    Print(env, r->body);
    return 0;
  }
  auto st = env.api.GetStatus();
  if (!st) return Failed(env, st.error());
  std::string text = fmt::format("State: {}\n", st->State);
  if (!st->Server.empty()) text += fmt::format("Server: {}\n", st->Server);
  // The device's name comes first, then the shared node's, else an empty string. Without a name
  // the Device line is still printed when there are addresses.
  std::string device = st->Device ? st->Device->name : st->SharedNode ? st->SharedNode->name : "";
  if (!device.empty() || !st->Addresses.empty()) {
    const std::string addrs = StatusJoin(st->Addresses);
    text += fmt::format("Device: {}{}{}\n", device, device.empty() || addrs.empty() ? "" : " ", addrs);
  }
  if (!st->Error.empty()) text += fmt::format("Error: {}\n", st->Error);
  for (const auto& p : st->Peers) {
    // A direct path wins over a relay if the peer has both; "-" stands for neither, which keeps
    // the tab-separated columns filled.
    const std::string path = !p.Direct.empty() ? "direct " + p.Direct : !p.Relay.empty() ? "relay " + p.Relay : "-";
    text += fmt::format("{}\t{}\t{}\t{}\n", p.Name, p.Addresses.empty() ? "-" : p.Addresses.front().ToString(),
                        p.Online ? "online" : "offline", path);
  }
  Print(env, text);
  return 0;
}

int Ping(std::span<const std::string> args, const Env& env) {
  FlagSet flags("ping");
  std::string count_text;
  flags.Text("count", "N", &count_text, "1", "how many pings");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (flags.Args().size() != 1) return Usage(env.err, "ping needs one TARGET");
  // Parsed before the first ping, so a value such as "abc" or 0 ends with status 2 and no call to
  // the node.
  auto count = base::ParseDecimal<unsigned>(count_text);
  if (!count || *count == 0) return Usage(env.err, fmt::format("invalid value for --count: {}", count_text));
  for (unsigned i = 0; i < *count; ++i) {
    auto r = env.api.Ping(flags.Args()[0]);
    if (!r) return Failed(env, r.error());
    const std::string via = !r->Endpoint.empty() ? r->Endpoint
                            : !r->RelayName.empty() ? "relay " + r->RelayName
                                                    : fmt::format("relay {}", r->Relay);
    Print(env, fmt::format("pong from {} ({}) via {} in {}\n", r->Peer, r->IP, via, Latency(r->Latency)));
  }
  return 0;
}

int WhoIs(std::span<const std::string> args, const Env& env) {
  FlagSet flags("whois");
  bool json = false;
  flags.Bool("json", &json, "print the reply as the node gave it");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (flags.Args().size() != 1) return Usage(env.err, "whois needs one ADDR");
  if (json) {
    // ADDR becomes part of a query string, so it is escaped; an "&" in it would otherwise begin
    // another parameter. As in Status, the HTTP status needs its own check because Do returns the
    // raw reply.
    auto r = env.api.Do("GET", "whois?addr=" + localapi::QueryEscape(flags.Args()[0]));
    if (!r) return Failed(env, r.error());
    if (r->status != 200) {
      localapi::Error e;
      if (localapi::FromJSON(r->body, e) && !e.Message.empty()) return Failed(env, e.Message);
      return Failed(env, fmt::format("HTTP {}", r->status));
    }
    Print(env, r->body);
    return 0;
  }
  auto r = env.api.GetWhoIs(flags.Args()[0]);
  if (!r) return Failed(env, r.error());
  const auto& n = r->Node;
  std::string text = fmt::format("Name: {}\nID: {}\n", n.name, n.id);
  if (!n.kind.empty()) text += fmt::format("Kind: {}\n", n.kind);
  if (!n.owner.empty()) text += fmt::format("Owner: {}\n", n.owner);
  if (!n.os.empty()) text += fmt::format("OS: {}\n", n.os);
  text += fmt::format("Addresses: {}\n", StatusJoin(n.addresses));
  Print(env, text);
  return 0;
}

int DNS(std::span<const std::string> args, const Env& env) {
  FlagSet flags("dns");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (flags.Args().empty() || flags.Args().size() > 2) return Usage(env.err, "dns needs NAME and maybe TYPE");
  auto r = env.api.DNSQuery(flags.Args()[0], flags.Args().size() > 1 ? flags.Args()[1] : "");
  if (!r) return Failed(env, r.error());
  std::string text = r->Rcode + "\n";
  for (const auto& a : r->Answers) text += a + "\n";
  Print(env, text);
  return 0;
}

int API(std::span<const std::string> args, const Env& env) {
  FlagSet flags("api");
  std::string out_file;
  flags.Text("out", "FILE", &out_file, "", "write the reply to FILE");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (flags.Args().size() != 1) return Usage(env.err, "api needs one PATH");
  auto r = env.api.API(flags.Args()[0]);
  if (!r) return Failed(env, r.error());
  // Refused before anything is written, so image bytes do not reach standard output. With --out
  // they come from img.Data rather than body.
  if (r->image && out_file.empty()) return Failed(env, "the reply is an image; use --out FILE");
  const std::string& bytes = r->image ? r->img.Data : r->body;
  if (out_file.empty()) {
    Print(env, bytes);
    return 0;
  }
  std::ofstream f(out_file, std::ios::binary | std::ios::trunc);
  f << bytes;
  // Closing flushes the stream, so the one test below covers a failed open, write or flush.
  // Testing before the close could miss an error on data still in the buffer.
  f.close();
  if (!f) return Failed(env, fmt::format("write {}: {}", out_file, std::strerror(errno)));
  return 0;
}

// Copies standard input to the connection and the connection to standard
// output until both directions have ended.
int NC(std::span<const std::string> args, const Env& env) {
  FlagSet flags("nc");
  bool udp = false;
  flags.Bool("udp", &udp, "a UDP flow: each read of standard input is one datagram");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (flags.Args().size() != 2) return Usage(env.err, "nc needs HOST and PORT");
  auto port = base::ParseDecimal<std::uint16_t>(flags.Args()[1]);
  if (!port) return Usage(env.err, fmt::format("invalid port: {}", flags.Args()[1]));
  auto conn = env.api.Dial(udp ? "udp" : "tcp", flags.Args()[0], *port);
  if (!conn) return Failed(env, conn.error());
  // From here on output goes to the raw descriptor and bypasses the stdio buffer; flushing first
  // keeps earlier text ahead of it.
  std::fflush(env.out);
  const int out = ::fileno(env.out);
  // Writes all n bytes, since write may accept fewer: with 100 to go and 60 taken, p moves on by
  // 60 and 40 remain. A result of 0 counts as failure, which rules out an endless loop.
  auto write_all = [](int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  // Bytes already held in conn->buffered go out before anything read from the socket. If they
  // cannot be written, the loop is skipped.
  bool ok = write_all(out, conn->buffered.data(), conn->buffered.size());
  bool in_open = true, conn_open = ok;
  std::vector<char> buf(64 << 10);
  while (conn_open) {
    // poll ignores a negative descriptor and leaves its revents at 0. Once input has ended it
    // therefore no longer wakes the loop, which would otherwise spin on end of file.
    pollfd fds[2] = {{conn->fd, POLLIN, 0}, {in_open ? env.in : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(env.in, buf.data(), buf.size());
      if (n > 0) {
        if (!write_all(conn->fd, buf.data(), static_cast<std::size_t>(n))) break;
      } else if (n == 0 || errno != EINTR) {
        // The end of input closes only the sending side: the peer sees the end while its remaining
        // output can still arrive. An interrupted read changes nothing and is tried again in the
        // next round.
        in_open = false;
        ::shutdown(conn->fd, SHUT_WR);
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(conn->fd, buf.data(), buf.size());
      if (n > 0) {
        if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) break;
      } else if (n == 0 || errno != EINTR) {
        conn_open = false;
      }
    }
  }
  ::close(conn->fd);
  return 0;
}

// A user name or a numeric user id.
std::optional<std::int64_t> UserID(const std::string& user) {
  // Digits are tried first, so "1000" is taken as user id 1000 without a lookup, even if an
  // account has that name.
  if (auto uid = base::ParseDecimal<std::uint32_t>(user)) return *uid;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16 << 10);
  // getpwnam_r returns 0 with found left null when there is no such user, so both have to be
  // checked. The strings of the entry live in buf, which ends with this function; just the number
  // is copied out.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(found->pw_uid);
}

int Set(std::span<const std::string> args, const Env& env) {
  FlagSet flags("set");
  std::string op, routes, exit_node;
  bool internet_off = false, no_dns = false;
  flags.Text("operator", "USER|UID", &op, "", "the local user who may change the node without sudo");
  flags.Text("advertise-routes", "A,B", &routes, "", "the prefixes this node routes to (empty: none)");
  flags.Text("exit-node", "ID", &exit_node, "", "the internet exit to use (empty: the assigned one)");
  flags.Bool("internet-off", &internet_off, "no internet exit unless the organisation requires one");
  flags.Bool("no-dns", &no_dns, "turn the mesh DNS off");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  if (!flags.Args().empty()) return Usage(env.err, "set takes no arguments");
  // The values are checked before anything is asked of the node.
  std::optional<std::int64_t> uid;
  if (flags.Given("operator")) {
    uid = UserID(op);
    if (!uid) return Failed(env, fmt::format("unknown user {}", op));
  }
  std::vector<netip::Prefix> prefixes;
  // Given separates an absent flag from one with an empty value: "--advertise-routes=" leaves
  // prefixes empty and so clears the node's list further down.
  if (flags.Given("advertise-routes")) {
    std::string_view rest = routes;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // For the last piece comma is npos, and substr(0, npos) takes all that is left. "A,,B" gives
      // A, an empty piece that is skipped, and B.
      const std::string_view one = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (one.empty()) continue;
      auto pfx = netip::Prefix::Parse(one);
      if (!pfx) return Usage(env.err, fmt::format("invalid value for --advertise-routes: {}", pfx.error().message()));
      prefixes.push_back(*pfx);
    }
  }
  auto prefs = env.api.GetPrefs();
  if (!prefs) return Failed(env, prefs.error());
  // SetPrefs is given a whole Prefs, so it starts as a copy of the node's current one and only
  // fields whose flag was given are replaced. Thus --no-dns=false writes false, while leaving the
  // flag out keeps the present value.
  localapi::Prefs p = *prefs;
  if (uid) p.Operator = *uid;
  if (flags.Given("advertise-routes")) p.AdvertiseRoutes = std::move(prefixes);
  if (flags.Given("exit-node")) p.ExitNode = exit_node;
  if (flags.Given("internet-off")) p.InternetOff = internet_off;
  if (flags.Given("no-dns")) p.NoDNS = no_dns;
  if (base::Status st = env.api.SetPrefs(p); !st) return Failed(env, st.error());
  return 0;
}

int Internet(std::span<const std::string> args, const Env& env) {
  FlagSet flags("internet");
  if (auto exit = ParseFlags(flags, args, env)) return *exit;
  const auto& a = flags.Args();
  if (a.empty()) return Usage(env.err, "internet needs list, use NAME or off");
  if (a[0] == "list" && a.size() == 1) {
    auto st = env.api.Internet();
    if (!st) return Failed(env, st.error());
    std::string text;
    for (const auto& n : st->Nodes) {
      text += fmt::format("{}\t{}\t{}", n.ID, n.Name, n.Alive ? "alive" : "dead");
      // Tested one by one, not as alternatives: an exit that matches several of the three ids
      // carries a mark for each.
      if (n.ID == st->Assigned) text += "\tassigned";
      if (n.ID == st->Selected) text += "\tselected";
      if (n.ID == st->Active) text += "\tactive";
      text += "\n";
    }
    Print(env, text);
    return 0;
  }
  if ((a[0] == "use" && a.size() == 2) || (a[0] == "off" && a.size() == 1)) {
    // "off" is the same call as "use", made with an empty name.
    auto st = env.api.SetInternet(a[0] == "use" ? a[1] : "");
    if (!st) return Failed(env, st.error());
    return 0;
  }
  return Usage(env.err, "internet needs list, use NAME or off");
}

}  // namespace

int Run(std::span<const std::string> args, int in, std::FILE* out, std::FILE* err) {
  // "--socket PATH" may come before the command or among its flags.
  std::string socket(kDefaultSocket);
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Taken out here because the commands' own flag sets do not register --socket. The arguments
    // "status --socket P --json" leave status and --json in rest; if the option is given twice,
    // the last one wins.
    if (a == "--socket" || a == "-socket") {
      if (i + 1 >= args.size()) return Usage(err, "flag needs a value: --socket");
      socket = args[++i];
    } else if (a.starts_with("--socket=") || a.starts_with("-socket=")) {
      socket = a.substr(a.find('=') + 1);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return Usage(err, "");
  const std::string cmd = rest[0];
  const auto cargs = std::span<const std::string>(rest).subspan(1);
  // Only the first word asks for the general usage; "ping --help" goes on to Parse and gets the
  // flag list of ping.
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage.data(), out);
    return 0;
  }
  const localapi::Client api(socket);
  const Env env{api, in, out, err};
  if (cmd == "login") return Login(cargs, env);
  if (cmd == "logout") return Simple(cmd, cargs, env, &localapi::Client::Logout);
  if (cmd == "up") return Simple(cmd, cargs, env, &localapi::Client::Up);
  if (cmd == "down") return Simple(cmd, cargs, env, &localapi::Client::Down);
  if (cmd == "status") return Status(cargs, env);
  if (cmd == "ping") return Ping(cargs, env);
  if (cmd == "whois") return WhoIs(cargs, env);
  if (cmd == "dns") return DNS(cargs, env);
  if (cmd == "api") return API(cargs, env);
  if (cmd == "nc") return NC(cargs, env);
  if (cmd == "set") return Set(cargs, env);
  if (cmd == "internet") return Internet(cargs, env);
  return Usage(err, fmt::format("unknown command: {}", cmd));
}

}  // namespace kestramar::cmd

/*
 * Turns the node's state into the JSON text of its file and back, and replaces that file on disk
 * in a way that survives a crash. Encoding goes in two steps: the members are appended as compact
 * JSON, then one scan lays the text out with line breaks and indentation. Decoding parses the
 * text, checks the type of each member it looks up and stops at the first failure; absent members
 * mostly keep their defaults. Writing knows nothing of the content and takes finished text, so a
 * caller encodes first and then writes.
 */
#include "internal/agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/controlproto/json_codec.h"
#include "internal/localapi/json_value.h"
#include "platform/base/encoding.h"

namespace kestramar::agent {

namespace json = boost::json;

namespace {

// Starts a member, with a comma unless the object was just opened: after "{" it adds "server": and
// after a finished member ,"server": instead. `out` must not be empty, as its last byte is read,
// and `name` goes in unescaped, so it has to be a plain literal.
void Key(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out.append(name);
  out += "\":";
}

void String(std::string& out, std::string_view name, std::string_view value) {
  Key(out, name);
  controlproto::AppendJSONString(out, value);
}

}  // namespace

// Server key, machine key, wantRunning and prefs are written in every case; the other members only
// when set. The maps are ordered, so equal states give equal text.
std::string EncodeState(const persisted& st) {
  std::string compact;
  // Room for 64 KiB when a map is included and 1 KiB otherwise, to save regrowing; longer text
  // still fits.
  compact.reserve(st.Netmap ? 1 << 16 : 1024);
  compact += '{';
  if (!st.Server.empty()) String(compact, "server", st.Server);
  if (!st.ServerCA.empty()) String(compact, "serverCa", st.ServerCA);
  String(compact, "serverKey", st.ServerKey.MarshalText());
  String(compact, "machineKey", st.Machine.MarshalText());
  if (!st.NodeKey.empty()) String(compact, "nodeKey", st.NodeKey);
  if (!st.Hostname.empty()) String(compact, "hostname", st.Hostname);
  if (st.Device) {
    Key(compact, "device");
    controlproto::AppendJSON(compact, *st.Device);
  }
  if (st.SharedNode) {
    Key(compact, "sharedNode");
    controlproto::AppendJSON(compact, *st.SharedNode);
  }
  Key(compact, "wantRunning");
  compact += st.WantRunning ? "true" : "false";
  Key(compact, "prefs");
  localapi::AppendJSON(compact, st.Prefs);
  if (st.Netmap) {
    Key(compact, "netmap");
    controlproto::AppendJSON(compact, *st.Netmap);
  }
  if (!st.HostAddrs.empty()) {
    Key(compact, "hostAddrs");
    compact += '{';
    for (const auto& [host, addrs] : st.HostAddrs) {
      // A finished entry ends in "]", so a "{" at the end can only be the one that opened this
      // object. Host names are data and are escaped, unlike the fixed names given to Key().
      if (compact.back() != '{') compact += ',';
      controlproto::AppendJSONString(compact, host);
      compact += ":[";
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i > 0) compact += ',';
        controlproto::AppendJSONString(compact, addrs[i].ToString());
      }
      compact += ']';
    }
    compact += '}';
  }
  if (st.TrustedCA) {
    Key(compact, "trustedCa");
    compact += '{';
    String(compact, "name", st.TrustedCA->name);
    String(compact, "pem", st.TrustedCA->pem);
    compact += '}';
  }
  if (!st.StackKeys.empty()) {
    Key(compact, "stackKeys");
    compact += '{';
    for (const auto& [key, value] : st.StackKeys) {
      if (compact.back() != '{') compact += ',';
      controlproto::AppendJSONString(compact, key);
      compact += ':';
      controlproto::AppendJSONString(compact, value);
    }
    compact += '}';
  }
  if (!st.Enrolled.empty()) String(compact, "enrolled", st.Enrolled);
  compact += '}';
  std::string out;
  Indent(compact, out);
  return out;
}

// One pass that copies strings and scalars whole and adds layout only at structural bytes.
// {"a":[1,2]} becomes seven lines... with "a" at two spaces and the numbers at four. `in` must not
// point into `out`, which is resized and overwritten from its start.
void Indent(std::string_view in, std::string& out) {
  // Written through a pointer into a buffer grown as needed: the map's text
  // runs to megabytes, and appending byte by byte costs more than the scan.
  std::size_t cap = in.size() + in.size() / 2 + 64;
  out.resize(cap);
  char* w = out.data();
  auto ensure = [&](std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(w - out.data());
    if (cap - used >= n) return;
    cap = std::max(cap * 2, used + n);
    out.resize(cap);
    // Resizing may move the buffer, so the write pointer is rebuilt from the offset saved before
    // it.
    w = out.data() + used;
  };
  std::size_t depth = 0;
  auto newline = [&] {
    ensure(1 + 2 * depth);
    *w++ = '\n';
    std::memset(w, ' ', 2 * depth);
    w += 2 * depth;
  };
  auto copy = [&](const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    ensure(n);
    std::memcpy(w, from, n);
    w += n;
  };
  const char* p = in.data();
  const char* end = p + in.size();
  while (p < end) {
    const char c = *p;
    switch (c) {
      case '"': {
        // The string whole, escapes included.
        const char* q = p + 1;
        while (q < end) {
          const char* hit = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
          if (hit == nullptr) {
            q = end;
            break;
          }
          // A quote ends the string only after an even number of backslashes. In \" the single one
          // escapes the quote and the search goes on; in \\" the two are an escaped backslash and
          // the quote closes. Counting stops at the opening quote. A string that never closes is
          // copied to the end of the input.
          std::size_t backslashes = 0;
          for (const char* b = hit - 1; b > p && *b == '\\'; --b) ++backslashes;
          q = hit + 1;
          if (backslashes % 2 == 0) break;
        }
        copy(p, q);
        p = q;
        continue;
      }
      case '{':
      case '[':
        ++p;
        // An empty object or array is copied as its two bytes, with no line break and no change of
        // depth.
        if (p < end && (*p == '}' || *p == ']')) {
          copy(p - 1, p + 1);
          ++p;
          continue;
        }
        ensure(1);
        *w++ = c;
        ++depth;
        newline();
        continue;
      case '}':
      case ']':
        // The depth is unsigned; without the check a stray closing bracket would wrap it to a huge
        // indentation.
        if (depth > 0) --depth;
        newline();
        ensure(1);
        *w++ = c;
        ++p;
        continue;
      case ',':
        ensure(1);
        *w++ = ',';
        ++p;
        newline();
        continue;
      case ':':
        ensure(2);
        *w++ = ':';
        *w++ = ' ';
        ++p;
        continue;
      default: {
        // A number, true, false or null: up to the next structural byte.
        const char* q = p;
        while (q < end && *q != ',' && *q != '}' && *q != ']' && *q != ':') ++q;
        copy(p, q);
        p = q;
      }
    }
  }
  // Cuts off the part of the buffer that was grown but not written.
  out.resize(static_cast<std::size_t>(w - out.data()));
}

namespace {

std::unexpected<base::Failure> TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

// An absent or null member succeeds and leaves `out` as it was, so a caller that reuses a variable
// has to clear it first.
base::Status ReadString(const json::object& o, std::string_view name, std::string& out) {
  const json::value* m = o.if_contains(name);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_string()) return TypeError(name, "a string");
  out.assign(m->get_string().data(), m->get_string().size());
  return base::Ok();
}

std::string_view View(const json::string& s) { return {s.data(), s.size()}; }

// Decodes into a local value first, so `out` stays unchanged on failure; the error gets the
// member's name in front.
template <class T>
base::Status ReadRecord(const json::object& o, std::string_view name, std::optional<T>& out) {
  const json::value* m = o.if_contains(name);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_object()) return TypeError(name, "an object");
  T v;
  if (auto st = controlproto::FromJSONValue(*m, v); !st) return base::Wrap(st, name);
  out = std::move(v);
  return base::Ok();
}

}  // namespace

// Members at the top level that aren't looked up here are ignored.
base::Result<persisted> DecodeState(std::string_view text) {
  // Declared before the value so that it outlives it. The parsed tree lives in this memory and
  // ends with the call, so what the state keeps is copied out.
  json::monotonic_resource mr;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, &mr);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  if (!v.is_object()) return base::Fail("invalid JSON: want an object");
  const json::object& o = v.get_object();
  persisted st;
  KM_TRY(ReadString(o, "server", st.Server));
  KM_TRY(ReadString(o, "serverCa", st.ServerCA));
  std::string key;
  KM_TRY(ReadString(o, "serverKey", key));
  KM_ASSIGN_OR_RETURN(st.ServerKey, controlproto::MachineKey::Parse(key));
  // Without this, a text with no machineKey would have the server key's text parsed in its place.
  key.clear();
  KM_TRY(ReadString(o, "machineKey", key));
  KM_TRY(st.Machine.UnmarshalText(key));
  KM_TRY(ReadString(o, "nodeKey", st.NodeKey));
  KM_TRY(ReadString(o, "hostname", st.Hostname));
  KM_TRY(ReadRecord(o, "device", st.Device));
  KM_TRY(ReadRecord(o, "sharedNode", st.SharedNode));
  if (const json::value* m = o.if_contains("wantRunning"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return TypeError("wantRunning", "a boolean");
    st.WantRunning = m->get_bool();
  }
  // Unlike the other members, a null here isn't skipped but handed to the decoder of the
  // preferences.
  if (const json::value* m = o.if_contains("prefs")) KM_TRY(localapi::FromJSONValue(*m, st.Prefs));
  std::optional<controlproto::Netmap> nm;
  KM_TRY(ReadRecord(o, "netmap", nm));
  if (nm) st.Netmap = std::make_shared<const controlproto::Netmap>(std::move(*nm));
  if (const json::value* m = o.if_contains("hostAddrs"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return TypeError("hostAddrs", "an object");
    for (const auto& [host, list] : m->get_object()) {
      if (!list.is_array()) return TypeError("hostAddrs", "lists of addresses");
      std::vector<netip::Addr> addrs;
      for (const auto& a : list.get_array()) {
        if (!a.is_string()) return TypeError("hostAddrs", "lists of addresses");
        auto addr = netip::Addr::Parse(View(a.get_string()));
        // A single bad address refuses the whole text; the entry isn't dropped quietly.
        if (!addr) return base::Wrap(addr, "invalid value for \"hostAddrs\"");
        addrs.push_back(*addr);
      }
      st.HostAddrs.emplace(std::string(host.data(), host.size()), std::move(addrs));
    }
  }
  if (const json::value* m = o.if_contains("trustedCa"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return TypeError("trustedCa", "an object");
    trustedCA ca;
    KM_TRY(ReadString(m->get_object(), "name", ca.name));
    KM_TRY(ReadString(m->get_object(), "pem", ca.pem));
    st.TrustedCA = std::move(ca);
  }
  if (const json::value* m = o.if_contains("stackKeys"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return TypeError("stackKeys", "an object");
    for (const auto& [k, val] : m->get_object()) {
      if (!val.is_string()) return TypeError("stackKeys", "texts");
      st.StackKeys.emplace(std::string(k.data(), k.size()), std::string(View(val.get_string())));
    }
  }
  KM_TRY(ReadString(o, "enrolled", st.Enrolled));
  return st;
}

namespace {

// Reads errno, so it has to run before any other call that could change it.
base::Status Errno(std::string_view op, const std::string& path) {
  return base::Fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

// The temporary name is fixed, so two writes to one directory must not overlap. A write that fails
// midway leaves the temporary file, which the next call removes.
base::Status WriteStateFile(const std::string& dir, std::string_view text) {
  const std::string path = dir + "/" + std::string(kStateFile);
  const std::string tmp = path + ".tmp";
  // Whatever is at the temporary name (an old file of another mode or
  // owner, a link) goes; the file is then made anew, refusing to follow a
  // link put there meanwhile.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Errno("remove", tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  auto fail = [&](std::string_view op) {
    // The message is made before the close, which may set errno itself.
    base::Status st = Errno(op, tmp);
    ::close(fd);
    return st;
  };
  // The mode given to open is reduced by the process's umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  for (std::size_t done = 0; done < text.size();) {
    // A write may take only part of the text, so the loop goes on from `done`; an interrupted one
    // is repeated from the same place.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are on disk before the name points at them: a rename alone
  // can leave an empty file after a power loss.
  if (::fsync(fd) != 0) return fail("sync");
  // Not through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) return Errno("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", tmp);
  // The rename is an entry in the directory and needs a sync of its own to last. A failure from
  // here on is reported although the new file is already in place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errno("open", dir);
  const bool synced = ::fsync(dfd) == 0;
  // Kept across the close so that the error reported is the sync's.
  const int saved = errno;
  ::close(dfd);
  errno = saved;
  if (!synced) return Errno("sync", dir);
  return base::Ok();
}

}  // namespace kestramar::agent

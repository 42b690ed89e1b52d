#include "platform/openapi/router.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::openapi {
namespace {

// The methods of Operation::method, as indices of Node::ops.
constexpr std::array<std::string_view, 8> kMethods = {"DELETE", "GET",   "HEAD", "OPTIONS",
                                                      "PATCH",  "POST",  "PUT",  "TRACE"};

int MethodIndex(std::string_view m) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == m) return static_cast<int>(i);
  return -1;
}

struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted by name
  std::unique_ptr<Node> param;
  std::array<const Operation*, kMethods.size()> ops{};
};

// Splits a template or a path (without its leading "/") at "/".
template <class Fn>
void Segments(std::string_view path, Fn fn) {
  while (true) {
    const std::size_t slash = path.find('/');
    fn(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Whether raw segment `seg` is literal `lit` once percent-decoded.
bool SegmentIs(std::string_view seg, std::string_view lit) {
  if (seg.find('%') == std::string_view::npos) return seg == lit;
  std::size_t j = 0;
  for (std::size_t i = 0; i < seg.size(); ++i, ++j) {
    char c = seg[i];
    if (c == '%') {
      if (i + 2 >= seg.size()) return false;
      const int hi = base::HexDigitValue(seg[i + 1]), lo = base::HexDigitValue(seg[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (j >= lit.size() || lit[j] != c) return false;
  }
  return j == lit.size();
}

}  // namespace

struct RouteFinder::Impl {
  std::string prefix;
  Node root;
  std::vector<std::vector<std::string>> names;  // by operation index

  const Node* Walk(const Node& n, std::string_view rest, bool last, RouteMatch& out, int method) const {
    // `rest` is what follows the node's segment; `last` when nothing does.
    if (last) {
      const Operation* op = n.ops[method];
      if (op == nullptr && kMethods[method] == "HEAD") op = n.ops[1];
      if (op == nullptr) return nullptr;
      out.operation = op;
      return &n;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool next_last = slash == std::string_view::npos;
    const std::string_view next = next_last ? std::string_view() : rest.substr(slash + 1);
    if (seg.find('%') == std::string_view::npos) {
      auto it = std::lower_bound(n.literals.begin(), n.literals.end(), seg,
                                 [](const auto& p, std::string_view s) { return p.first < s; });
      if (it != n.literals.end() && it->first == seg) {
        if (const Node* hit = Walk(*it->second, next, next_last, out, method)) return hit;
      }
    } else {
      for (const auto& [lit, child] : n.literals) {
        if (!SegmentIs(seg, lit)) continue;
        if (const Node* hit = Walk(*child, next, next_last, out, method)) return hit;
      }
    }
    if (n.param && !seg.empty()) {
      const std::size_t at = out.count;
      if (at < kMaxPathValues) {
        out.values[at] = seg;
        out.count = at + 1;
        if (const Node* hit = Walk(*n.param, next, next_last, out, method)) return hit;
        out.count = at;
      }
    }
    return nullptr;
  }
};

base::Status ValidateDocument(const Document& doc) {
  std::set<std::string_view> ids;
  for (const Operation& op : doc.operations()) {
    const std::string where = fmt::format("{} {}", op.method, op.path);
    if (op.operation_id.empty()) return base::Fail(fmt::format("{}: operation without operationId", where));
    if (!ids.insert(op.operation_id).second)
      return base::Fail(fmt::format("{}: duplicate operationId \"{}\"", where, op.operation_id));
    if (op.path.empty() || op.path.front() != '/')
      return base::Fail(fmt::format("{}: a path template starts with \"/\"", where));
    std::set<std::string> in_template;
    std::size_t count = 0;
    Segments(std::string_view(op.path).substr(1), [&](std::string_view seg) {
      if (IsParam(seg)) {
        in_template.emplace(seg.substr(1, seg.size() - 2));
        ++count;
      }
    });
    if (count > kMaxPathValues) return base::Fail(fmt::format("{}: more than {} path values", where, kMaxPathValues));
    if (in_template.size() != count) return base::Fail(fmt::format("{}: a path value named twice", where));
    std::size_t declared = 0;
    for (const Parameter& p : op.parameters) {
      if (p.in != ParameterIn::kPath) continue;
      ++declared;
      if (!in_template.contains(p.name))
        return base::Fail(fmt::format("{}: path parameter \"{}\" is not in the template", where, p.name));
      if (!p.required) return base::Fail(fmt::format("{}: path parameter \"{}\" must be required", where, p.name));
    }
    if (declared != count) return base::Fail(fmt::format("{}: a template value without its path parameter", where));
    if (MethodIndex(op.method) < 0) return base::Fail(fmt::format("{}: unknown method", where));
  }
  return base::Ok();
}

base::Result<RouteFinder> RouteFinder::Build(const Document& doc) {
  KM_TRY(ValidateDocument(doc));
  auto impl = std::make_unique<Impl>();
  if (!doc.servers().empty()) {
    impl->prefix = doc.servers().front().url;
    while (!impl->prefix.empty() && impl->prefix.back() == '/') impl->prefix.pop_back();
  }
  impl->names.resize(doc.operations().size());
  for (const Operation& op : doc.operations()) {
    Node* n = &impl->root;
    auto& names = impl->names[op.index];
    Segments(std::string_view(op.path).substr(1), [&](std::string_view seg) {
      if (IsParam(seg)) {
        names.emplace_back(seg.substr(1, seg.size() - 2));
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        return;
      }
      auto it = std::lower_bound(n->literals.begin(), n->literals.end(), seg,
                                 [](const auto& p, std::string_view s) { return p.first < s; });
      if (it == n->literals.end() || it->first != seg) it = n->literals.emplace(it, std::string(seg), std::make_unique<Node>());
      n = it->second.get();
    });
    auto& slot = n->ops[MethodIndex(op.method)];
    if (slot != nullptr) return base::Fail(fmt::format("{} {}: two operations for one route", op.method, op.path));
    slot = &op;
  }
  return RouteFinder(std::move(impl));
}

RouteFinder::RouteFinder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RouteFinder::RouteFinder(RouteFinder&&) noexcept = default;
RouteFinder& RouteFinder::operator=(RouteFinder&&) noexcept = default;
RouteFinder::~RouteFinder() = default;

const std::string& RouteFinder::Prefix() const { return impl_->prefix; }

const std::vector<std::string>& RouteFinder::PathNames(const Operation& op) const { return impl_->names.at(op.index); }

bool RouteFinder::Find(std::string_view method, std::string_view raw_path, RouteMatch& out) const {
  out.operation = nullptr;
  out.count = 0;
  const int m = MethodIndex(method);
  if (m < 0) return false;
  if (!raw_path.starts_with(impl_->prefix)) return false;
  raw_path.remove_prefix(impl_->prefix.size());
  if (!raw_path.starts_with('/')) return false;
  raw_path.remove_prefix(1);
  return impl_->Walk(impl_->root, raw_path, false, out, m) != nullptr;
}

base::Result<std::string> DecodePathValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return base::Fail(fmt::format("invalid URL escape \"{}\"", raw.substr(i)));
    const int hi = base::HexDigitValue(raw[i + 1]), lo = base::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail(fmt::format("invalid URL escape \"{}\"", raw.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace kestramar::openapi

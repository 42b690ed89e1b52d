/*
 * Turns OpenAPI 3 JSON text into a Document in steps that must run in this order. LoadFromData
 * parses the text and puts the root on the heap; References walks it and the external documents it
 * names, recording by address what reference objects resolve to; Builder then reads servers,
 * paths, operations and parameters through that record. Both work on one Document::Impl, whose
 * pointers lead into the heap-held JSON, so that JSON must stay unchanged afterwards. The first
 * failure ends the load.
 */
#include "platform/openapi/loader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/openapi/document_impl.h"

namespace kestramar::openapi {
namespace json = boost::json;

namespace {

// The HTTP methods of a path item, in the order operations are listed.
constexpr std::array<std::string_view, 8> kMethods = {"delete", "get",   "head", "options",
                                                      "patch",  "post",  "put",  "trace"};
// Members whose values are literal data, never references.
constexpr std::array<std::string_view, 3> kLiteralMembers = {"default", "enum", "example"};
// Bounds the steps taken for one reference. A chain that still ends on a reference after 64 steps
// fails with the same message as a cycle.
constexpr int kMaxReferenceChain = 64;

// Escapes a member name for a JSON pointer, so that a path such as "/a/b" stays one token,
// "~1a~1b". Evaluate undoes the same two escapes.
std::string PointerToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// A URL fragment's text with its percent escapes decoded.
base::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end is refused. For "%7B" the digits
    // are 7 and 11, and 7 * 16 + 11 = 123 is "{".
    if (i + 2 >= text.size()) return base::Fail("invalid percent escape");
    const int hi = base::HexDigitValue(text[i + 1]);
    const int lo = base::HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("invalid percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Evaluates a JSON pointer ("" or "/a/b~1c/0") against `root`.
base::Result<const json::value*> Evaluate(const json::value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return base::Fail("a JSON pointer starts with \"/\"");
  const json::value* node = &root;
  size_t pos = 1;
  // Each round consumes one token. A trailing slash leaves an empty last token, which names the
  // member "" of an object and is an error in an array.
  while (true) {
    const size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (size_t i = pos; i < end; ++i) {
      // Escapes are decoded in one pass from left to right, so "~01" becomes "~1" and is not
      // decoded again to "/". A "~" before any other character is kept as it is.
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (const auto* obj = node->if_object()) {
      node = obj->if_contains(token);
      if (node == nullptr) return base::Fail(fmt::format("no member \"{}\"", token));
    } else if (const auto* arr = node->if_array()) {
      size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The token has to be a number from end to end and inside the array: "1x", "-1", an empty
      // token and a number too large for size_t all fail here.
      if (ec != std::errc() || p != token.data() + token.size() || token.empty() || index >= arr->size()) {
        return base::Fail(fmt::format("no element \"{}\"", token));
      }
      node = &(*arr)[index];
    } else {
      return base::Fail(fmt::format("\"{}\" is inside a value that is neither object nor array", token));
    }
    if (end == pointer.size()) return node;
    pos = end + 1;
  }
}

// Null when "$ref" is absent or not a string. A schema property that happens to be called "$ref"
// has an object as its value and is therefore not taken for a reference.
const json::string* RefOf(const json::object& obj) {
  const auto* ref = obj.if_contains("$ref");
  return ref ? ref->if_string() : nullptr;
}

// Finds every reference in the loaded document, and in the external
// documents those name, and records the value each resolves to.
class References {
 public:
  // The loaded document must already be documents[0] and the only one, because the empty URL
  // pushed here is its entry. From then on urls_ and documents grow together and share their
  // indexes.
  References(Document::Impl& impl, const ExternalResolver& resolve_external)
      : impl_(impl), resolve_external_(resolve_external) {
    urls_.push_back("");
  }

  base::Status ResolveAll() {
    // External documents found on the way are appended and walked in turn.
    for (size_t doc = 0; doc < impl_.documents.size(); ++doc) {
      std::string where;
      KM_TRY(Walk(doc, *impl_.documents[doc], where));
    }
    return base::Ok();
  }

 private:
  // Walks the tree as written and does not descend into the targets of references, so schemas that
  // refer to themselves still end. `where` is one shared buffer holding the current JSON pointer:
  // each level appends its token and cuts it off again on the way back.
  base::Status Walk(size_t doc, const json::value& v, std::string& where) {
    if (const auto* arr = v.if_array()) {
      for (size_t i = 0; i < arr->size(); ++i) {
        const size_t mark = where.size();
        where += fmt::format("/{}", i);
        KM_TRY(Walk(doc, (*arr)[i], where));
        where.resize(mark);
      }
      return base::Ok();
    }
    const auto* obj = v.if_object();
    if (obj == nullptr) return base::Ok();
    // A reference object's other members are still walked below, so references beside "$ref" are
    // recorded too.
    if (const auto* ref = RefOf(*obj)) {
      KM_ASSIGN_OR_RETURN(const json::value* target, Follow(doc, *ref, where.empty() ? "/" : where));
      impl_.targets.emplace(obj, target);
    }
    for (const auto& member : *obj) {
      const std::string_view key = member.key();
      if (std::find(kLiteralMembers.begin(), kLiteralMembers.end(), key) != kLiteralMembers.end()) continue;
      if (key.starts_with("x-")) continue;
      const size_t mark = where.size();
      where += '/';
      where += PointerToken(key);
      KM_TRY(Walk(doc, member.value(), where));
      where.resize(mark);
    }
    return base::Ok();
  }

  // The value a reference written in document `doc` resolves to, with
  // chains of references followed.
  base::Result<const json::value*> Follow(size_t doc, std::string_view ref, std::string_view where) {
    std::unordered_set<const json::value*> seen;
    for (int step = 0; step < kMaxReferenceChain; ++step) {
      auto target = Target(doc, ref);
      if (!target) return Fail(target.error().Wrap(fmt::format("{}: reference \"{}\"", where, ref)));
      // The next reference in a chain is relative to the document it is written in, which may
      // differ from the one where the chain began.
      doc = target->first;
      const json::value* v = target->second;
      const auto* obj = v->if_object();
      const auto* next = obj ? RefOf(*obj) : nullptr;
      if (next == nullptr) return v;
      // Meeting a value twice means a cycle. For an "a" that refers to "#/a", the first step
      // records it and the second finds it again.
      if (!seen.insert(v).second) break;
      ref = *next;
    }
    return base::Fail(fmt::format("{}: reference \"{}\": the references form a cycle", where, ref));
  }

  // One step: the document a reference points into and the value there.
  base::Result<std::pair<size_t, const json::value*>> Target(size_t doc, std::string_view ref) {
    // "common.json#/a%20b" splits into the URL "common.json" and the pointer "/a b". Without a "#"
    // the pointer is empty and means the whole document; without a URL the reference stays in the
    // current document.
    const size_t hash = ref.find('#');
    const std::string_view url = ref.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : ref.substr(hash + 1);
    if (!url.empty()) {
      KM_ASSIGN_OR_RETURN(doc, External(doc, url));
    }
    auto pointer = PercentDecode(fragment);
    if (!pointer) return Fail(pointer.error());
    auto value = Evaluate(*impl_.documents[doc], *pointer);
    if (!value) return Fail(value.error());
    return std::pair{doc, *value};
  }

  // The index of the external document `url` names, relative to document
  // `from`; read through the caller's resolver on first use.
  base::Result<size_t> External(size_t from, std::string_view url) {
    std::string full(url);
    const std::string& base = urls_[from];
    // A URL with a scheme or a leading slash is used as it stands. Any other is put behind the
    // directory of the referring document: "../c.json" in "a/b.json" gives "a/../c.json".
    if (!url.starts_with('/') && url.find("://") == std::string_view::npos) {
      const size_t slash = base.rfind('/');
      if (slash != std::string::npos) full = base.substr(0, slash + 1) + full;
    }
    // The cleaned form only serves to recognise a document already read under another spelling;
    // the resolver is given the uncleaned URL. The loaded document has no key, so keys_ is one
    // shorter than urls_ and is read at i - 1.
    const std::string key = CleanPath(full);
    for (size_t i = 1; i < urls_.size(); ++i) {
      if (keys_[i - 1] == key) return i;
    }
    if (!resolve_external_) return base::Fail("references to other documents are not allowed");
    KM_ASSIGN_OR_RETURN(std::string text, resolve_external_(full));
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec) return base::Fail(fmt::format("parsing {}: {}", full, ec.message()));
    // The three lists must grow together, and only after reading and parsing have succeeded, or
    // their indexes would no longer agree.
    impl_.documents.push_back(std::make_unique<json::value>(std::move(parsed)));
    urls_.push_back(full);
    keys_.push_back(key);
    return impl_.documents.size() - 1;
  }

  Document::Impl& impl_;
  const ExternalResolver& resolve_external_;
  std::vector<std::string> urls_;  // by document; "" for the loaded one
  std::vector<std::string> keys_;  // cleaned URLs of the external documents
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// A missing member and one that is not a string both give an empty string, so callers that need
// the value must check for that.
std::string StringOr(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

class Builder {
 public:
  // Needs the targets that References recorded; without them, references would be read as ordinary
  // objects.
  explicit Builder(Document::Impl& impl) : impl_(impl) {}

  base::Status Build() {
    const auto& root = impl_.documents.front()->get_object();
    const auto* version = root.if_contains("openapi");
    if (version == nullptr || !version->is_string()) return base::Fail("not an OpenAPI document: no \"openapi\" version");
    impl_.version = std::string(version->get_string());
    if (!impl_.version.starts_with("3.")) {
      return base::Fail(fmt::format("OpenAPI version \"{}\" is not supported (3.x is)", impl_.version));
    }
    KM_TRY(BuildServers(root));
    if (const auto* paths = root.if_contains("paths")) {
      const auto* obj = paths->if_object();
      if (obj == nullptr) return base::Fail("/paths: not an object");
      for (const auto& item : *obj) KM_TRY(BuildPath(item.key(), item.value()));
    }
    // Path templates by their bytes; methods are already in order within one.
    std::vector<size_t> order(pending_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pending_[a].op.path < pending_[b].op.path; });
    for (size_t i : order) {
      Pending& p = pending_[i];
      p.op.index = impl_.operations.size();
      // Operations without an operationId may occur any number of times and are not indexed. The
      // id has to be entered before the operation is moved out below.
      if (!p.op.operation_id.empty() && !impl_.by_operation_id.emplace(p.op.operation_id, p.op.index).second) {
        return base::Fail(fmt::format("operationId \"{}\" is used twice", p.op.operation_id));
      }
      // The three lists run in parallel by operation index; OperationObject and ParameterObject
      // depend on that.
      impl_.operations.push_back(std::move(p.op));
      impl_.operation_objects.push_back(p.object);
      impl_.parameter_objects.push_back(std::move(p.parameters));
    }
    return base::Ok();
  }

 private:
  // An operation waiting for its final position. The pointers lead into the parsed documents and
  // are not owned.
  struct Pending {
    Operation op;
    const json::object* object;
    std::vector<const json::object*> parameters;
  };

  const json::value& Resolved(const json::value& v) const {
    const auto* obj = v.if_object();
    if (obj == nullptr) return v;
    auto it = impl_.targets.find(obj);
    return it == impl_.targets.end() ? v : *it->second;
  }

  base::Status BuildServers(const json::object& root) {
    const auto* servers = root.if_contains("servers");
    if (servers == nullptr) return base::Ok();
    const auto* arr = servers->if_array();
    if (arr == nullptr) return base::Fail("/servers: not an array");
    for (size_t i = 0; i < arr->size(); ++i) {
      const auto* obj = (*arr)[i].if_object();
      const auto* url = obj ? obj->if_contains("url") : nullptr;
      if (url == nullptr || !url->is_string()) return base::Fail(fmt::format("/servers/{}: no url", i));
      impl_.servers.push_back(Server{std::string(url->get_string()), StringOr(*obj, "description")});
    }
    return base::Ok();
  }

  // Adds one pending operation for each method the path item has. The item, its operations and
  // their parameters may each be references. Members that are neither methods nor "parameters" are
  // ignored here.
  base::Status BuildPath(std::string_view path, const json::value& item_value) {
    const std::string where = "/paths/" + PointerToken(path);
    const auto* item = Resolved(item_value).if_object();
    if (item == nullptr) return base::Fail(where + ": not an object");
    std::vector<const json::object*> shared;
    if (const auto* params = item->if_contains("parameters")) {
      KM_TRY(ParameterObjects(*params, where + "/parameters", shared));
    }
    for (std::string_view method : kMethods) {
      const auto* op_value = item->if_contains(method);
      if (op_value == nullptr) continue;
      const std::string op_where = where + "/" + std::string(method);
      const auto* obj = Resolved(*op_value).if_object();
      if (obj == nullptr) return base::Fail(op_where + ": not an object");
      Pending p{Operation{}, obj, {}};
      p.op.method = Upper(method);
      p.op.path = std::string(path);
      p.op.operation_id = StringOr(*obj, "operationId");
      if (const auto* tags = obj->if_contains("tags")) {
        const auto* arr = tags->if_array();
        if (arr == nullptr) return base::Fail(op_where + "/tags: not an array");
        for (const auto& t : *arr) {
          if (!t.is_string()) return base::Fail(op_where + "/tags: a tag is not a string");
          p.op.tags.emplace_back(t.get_string());
        }
      }
      for (const auto& member : *obj) {
        if (!member.key().starts_with("x-")) continue;
        if (const auto* s = member.value().if_string()) {
          p.op.string_extensions.emplace(std::string(member.key()), std::string(*s));
        } else if (const auto* b = member.value().if_bool()) {
          p.op.bool_extensions.emplace(std::string(member.key()), *b);
        }
      }
      std::vector<const json::object*> own;
      if (const auto* params = obj->if_contains("parameters")) {
        KM_TRY(ParameterObjects(*params, op_where + "/parameters", own));
      }
      // The path item's parameters, unless the operation declares one of the
      // same name and location, then the operation's own.
      auto same = [](const json::object* a, const json::object* b) {
        return StringOr(*a, "name") == StringOr(*b, "name") && StringOr(*a, "in") == StringOr(*b, "in");
      };
      // With "id" in path and "limit" in query shared, and an own "limit" in query, the result is
      // the shared "id" followed by the own "limit". A "limit" in header would replace nothing,
      // since both name and location must agree.
      for (const auto* s : shared) {
        if (std::none_of(own.begin(), own.end(), [&](const json::object* o) { return same(s, o); })) {
          p.parameters.push_back(s);
        }
      }
      p.parameters.insert(p.parameters.end(), own.begin(), own.end());
      // Filled in the order of the objects, so op.parameters[i] and the i-th parameter object
      // describe the same parameter.
      for (size_t i = 0; i < p.parameters.size(); ++i) {
        KM_ASSIGN_OR_RETURN(Parameter param, ParameterOf(*p.parameters[i], op_where));
        p.op.parameters.push_back(std::move(param));
      }
      pending_.push_back(std::move(p));
    }
    return base::Ok();
  }

  // Collects the objects behind a parameter list with references followed. Names and locations are
  // checked later, in ParameterOf.
  base::Status ParameterObjects(const json::value& v, const std::string& where,
                                std::vector<const json::object*>& out) const {
    const auto* arr = v.if_array();
    if (arr == nullptr) return base::Fail(where + ": not an array");
    for (size_t i = 0; i < arr->size(); ++i) {
      const auto* obj = Resolved((*arr)[i]).if_object();
      if (obj == nullptr) return base::Fail(fmt::format("{}/{}: not an object", where, i));
      out.push_back(obj);
    }
    return base::Ok();
  }

  base::Result<Parameter> ParameterOf(const json::object& obj, const std::string& where) const {
    Parameter p;
    p.name = StringOr(obj, "name");
    const std::string in = StringOr(obj, "in");
    if (p.name.empty()) return base::Fail(where + ": a parameter without a name");
    if (in == "path") p.in = ParameterIn::kPath;
    else if (in == "query") p.in = ParameterIn::kQuery;
    else if (in == "header") p.in = ParameterIn::kHeader;
    else if (in == "cookie") p.in = ParameterIn::kCookie;
    else return base::Fail(fmt::format("{}: parameter \"{}\" has location \"{}\"", where, p.name, in));
    if (const auto* required = obj.if_contains("required")) {
      if (!required->is_bool()) return base::Fail(fmt::format("{}: parameter \"{}\": required is not a boolean", where, p.name));
      p.required = required->get_bool();
    }
    if (const auto* schema = obj.if_contains("schema")) {
      // A schema that is not an object, or whose "type" is a list and not a string, leaves the
      // type empty without failing the load.
      if (const auto* s = Resolved(*schema).if_object()) {
        p.type = StringOr(*s, "type");
        p.format = StringOr(*s, "format");
      }
    }
    return p;
  }

  Document::Impl& impl_;
  std::vector<Pending> pending_;
};

}  // namespace

// Removes empty and "." segments and lets ".." cancel the segment before it. A ".." with nothing
// to cancel is kept in a relative path and dropped in a rooted one: "a/../../c" becomes "../c",
// while "/../c" becomes "/c". An empty result is returned as ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // The bound includes path.size(), so that an empty path or a trailing slash gives one last empty
  // segment, which is dropped.
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segments.empty() && segments.back() != "..") segments.pop_back();
      else if (!rooted) segments.push_back(seg);
    } else {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out.empty() ? "." : out;
}

base::Result<Document> Loader::LoadFromData(std::string_view text) const {
  auto impl = std::make_unique<Document::Impl>();
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return base::Fail(fmt::format("parsing the document: {}", ec.message()));
  if (!root.is_object()) return base::Fail("the document is not a JSON object");
  // The root moves to its final place on the heap before any reference is recorded, because the
  // targets are keyed by address.
  impl->documents.push_back(std::make_unique<json::value>(std::move(root)));
  References refs(*impl, options_.resolve_external);
  KM_TRY(refs.ResolveAll());
  Builder builder(*impl);
  KM_TRY(builder.Build());
  return Document(std::move(impl));
}

}  // namespace kestramar::openapi

#include "platform/http/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <list>
#include <stdexcept>

namespace kestramar::http {

namespace {

struct Node {
  std::string literal;  // for literal children
  std::string param;    // for "{name}" children
  std::vector<std::unique_ptr<Node>> literals;
  std::vector<std::unique_ptr<Node>> params;
  std::unique_ptr<Node> rest;  // "*"
  // Handlers by method in registration order; "" is any method.
  struct Route {
    std::string method;
    Handler handler;
    RouteOptions options;
  };
  std::vector<Route> methods;
};

// A path's segments, and the per-request lists of a match: held inline up
// to a typical path's depth, so that routing a request allocates for none.
constexpr std::size_t kInlineSegments = 8;
template <typename T>
using InlineList = boost::container::small_vector<T, kInlineSegments>;
using Segments = InlineList<std::string_view>;

Segments SplitSegments(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// One segment of the raw path, percent-decoded; as received when it does
// not decode.
struct Segment {
  std::string text;
  bool malformed = false;
};

// A value captured by the match. Values refer to the segments, or to the
// rests of "*" routes, which outlive the match.
struct Value {
  std::string_view name, text;
  bool malformed;
};
using Values = std::vector<Value>;

struct Match {
  const Node* node;
  Values values;
};

// Depth-first in precedence order: literals, then parameters, then "*".
void Collect(const Node& node, const Segments& raw, const InlineList<Segment>& decoded, std::size_t i,
             Values& values, std::list<std::string>& rests, InlineList<Match>& out) {
  if (i == raw.size()) {
    if (!node.methods.empty()) out.push_back({&node, values});
    return;
  }
  for (const auto& child : node.literals) {
    if (child->literal == decoded[i].text) Collect(*child, raw, decoded, i + 1, values, rests, out);
  }
  if (!decoded[i].text.empty()) {
    for (const auto& child : node.params) {
      values.push_back({child->param, decoded[i].text, decoded[i].malformed});
      Collect(*child, raw, decoded, i + 1, values, rests, out);
      values.pop_back();
    }
  }
  if (node.rest && !node.rest->methods.empty()) {
    // The rest of the raw path, decoded as a whole.
    std::string rest;
    for (std::size_t j = i; j < raw.size(); ++j) {
      if (j > i) rest += '/';
      rest.append(raw[j]);
    }
    auto d = DecodePath(rest);
    rests.push_back(d ? std::move(*d) : std::move(rest));
    values.push_back({"*", rests.back(), !d});
    out.push_back({node.rest.get(), values});
    values.pop_back();
  }
}

// The values of the matched route that did not percent-decode, by name,
// with the decoding failure; kept in the request's context.
using MalformedValues = std::vector<std::pair<std::string, base::Failure>>;
const base::ContextKey<MalformedValues> kMalformedValues;

// Sets the matched route's values on `r`, and keeps the marks of those that
// did not decode. A mark left by an earlier match (a router serving through
// another) stays only for a value this match does not set.
void SetPathValues(Request& r, const Values& values) {
  const MalformedValues* earlier = r.Context().Value(kMalformedValues);
  bool any = earlier && !earlier->empty();
  for (const auto& v : values) {
    r.SetPathValue(v.name, v.text);
    any = any || v.malformed;
  }
  if (!any) return;
  MalformedValues marks;
  if (earlier) {
    for (const auto& mark : *earlier) {
      auto set = [&mark](const Value& v) { return v.name == mark.first; };
      if (std::none_of(values.begin(), values.end(), set)) marks.push_back(mark);
    }
  }
  for (const auto& v : values) {
    if (!v.malformed) continue;
    // The value is the text that failed to decode: decoding it again gives
    // the failure.
    marks.emplace_back(std::string(v.name), DecodePath(v.text).error());
  }
  r.SetContext(r.Context().WithValue(kMalformedValues, std::move(marks)));
}

// The task of a request answered before any handler ran.
Task<void> Answered() { co_return; }

Task<void> ServeMethodNotAllowed(std::vector<std::string> allow, ResponseWriter& w) {
  for (const auto& m : allow) w.Header().Add("Allow", m);
  w.WriteHeader(405);
  co_return;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<Middleware> mws;
  Handler not_found = NotFoundHandler();
  Handler method_not_allowed;  // unset: 405 with Allow headers
  std::vector<Router::RouteInfo> routes;
  Handler dispatch;  // the router's middleware around Route()
  bool has_routes = false;

  void Add(std::string_view method, std::string_view pattern, Handler h, RouteOptions o) {
    if (pattern.empty() || pattern.front() != '/') {
      throw std::logic_error("http: pattern must begin with \"/\": " + std::string(pattern));
    }
    auto segs = SplitSegments(pattern);
    Node* n = &root;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      if (s == "*") {
        if (i + 1 != segs.size()) throw std::logic_error("http: \"*\" must end the pattern");
        if (!n->rest) n->rest = std::make_unique<Node>();
        n = n->rest.get();
      } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        std::string name(s.substr(1, s.size() - 2));
        Node* next = nullptr;
        for (auto& c : n->params) {
          if (c->param == name) next = c.get();
        }
        if (!next) {
          n->params.push_back(std::make_unique<Node>());
          next = n->params.back().get();
          next->param = name;
        }
        n = next;
      } else {
        Node* next = nullptr;
        for (auto& c : n->literals) {
          if (c->literal == s) next = c.get();
        }
        if (!next) {
          n->literals.push_back(std::make_unique<Node>());
          next = n->literals.back().get();
          next->literal = std::string(s);
        }
        n = next;
      }
    }
    for (auto& route : n->methods) {
      if (route.method == method) {
        route.handler = std::move(h);
        route.options = o;
        return;
      }
    }
    n->methods.push_back(Node::Route{std::string(method), std::move(h), o});
    routes.push_back({std::string(method), std::string(pattern)});
    has_routes = true;
  }

  // Finds the route and hands the request to its handler, whose task it
  // returns: the match is over (its values copied into the request) by the
  // time the handler runs, so routing adds no coroutine frame of its own.
  Task<void> Route(ResponseWriter& w, Request& r) const {
    const std::string& raw_path = r.RawPath();
    InlineList<Match> matches;
    InlineList<Segment> decoded;
    std::list<std::string> rests;
    if (!raw_path.empty() && raw_path.front() == '/') {
      auto raw = SplitSegments(raw_path);
      decoded.reserve(raw.size());
      for (auto s : raw) {
        if (s.find('%') == std::string_view::npos) {
          decoded.push_back({std::string(s)});
          continue;
        }
        auto d = DecodePath(s);
        decoded.push_back(d ? Segment{std::move(*d)} : Segment{std::string(s), true});
      }
      Values values;
      Collect(root, raw, decoded, 0, values, rests, matches);
    }
    const bool head = r.Method() == "HEAD";
    for (const auto& m : matches) {
      const Node::Route* found = nullptr;
      const Node::Route* any = nullptr;
      const Node::Route* get = nullptr;
      for (const auto& route : m.node->methods) {
        if (route.method == r.Method()) {
          found = &route;
          break;
        }
        if (route.method.empty() && !any) any = &route;
        if (head && route.method == "GET") get = &route;
      }
      // HEAD falls back on GET before a route for any method.
      if (!found) found = get ? get : any;
      if (found) {
        SetPathValues(r, m.values);
        if (RefuseBodyOverLimit(w, r, found->options.max_body_bytes)) return Answered();
        r.SetBodyLimit(found->options.max_body_bytes);
        return found->handler(w, r);
      }
    }
    if (!matches.empty() && method_not_allowed) return method_not_allowed(w, r);
    if (!matches.empty()) {
      std::vector<std::string> allow;
      auto add = [&allow](const std::string& method) {
        if (std::find(allow.begin(), allow.end(), method) == allow.end()) allow.push_back(method);
      };
      for (const auto& m : matches) {
        for (const auto& route : m.node->methods) {
          if (route.method.empty()) continue;
          add(route.method);
          if (route.method == "GET") add("HEAD");
        }
      }
      return ServeMethodNotAllowed(std::move(allow), w);
    }
    return not_found(w, r);
  }

  void Rebuild() {
    Impl* self = this;
    dispatch = Chain(mws, [self](ResponseWriter& w, Request& r) { return self->Route(w, r); });
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) { impl_->Rebuild(); }
Router::~Router() = default;

Router& Router::Use(Middleware mw) {
  if (impl_->has_routes) throw std::logic_error("http: middleware must come before routes");
  impl_->mws.push_back(std::move(mw));
  impl_->Rebuild();
  return *this;
}

Router& Router::Method(std::string_view method, std::string_view pattern, Handler h, RouteOptions o) {
  impl_->Add(method, pattern, std::move(h), o);
  return *this;
}

RouteGroup Router::Group(std::string_view prefix) { return RouteGroup(this, std::string(prefix), {}); }

Router& Router::NotFound(Handler h) {
  impl_->not_found = std::move(h);
  return *this;
}

Router& Router::MethodNotAllowed(Handler h) {
  impl_->method_not_allowed = std::move(h);
  return *this;
}

const std::vector<Router::RouteInfo>& Router::Routes() const { return impl_->routes; }

Task<void> Router::Serve(ResponseWriter& w, Request& r) const { return impl_->dispatch(w, r); }

RouteGroup& RouteGroup::Use(Middleware mw) {
  if (has_routes_) throw std::logic_error("http: middleware must come before routes");
  mws_.push_back(std::move(mw));
  return *this;
}

RouteGroup& RouteGroup::Method(std::string_view method, std::string_view pattern, Handler h, RouteOptions o) {
  has_routes_ = true;
  std::string full = prefix_ + std::string(pattern);
  if (full.empty()) full = "/";
  router_->impl_->Add(method, full, Chain(mws_, std::move(h)), o);
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view prefix) {
  return RouteGroup(router_, prefix_ + std::string(prefix), mws_);
}

base::Result<std::string_view> DecodedPathValue(const Request& r, std::string_view name) {
  if (const MalformedValues* marks = r.Context().Value(kMalformedValues)) {
    for (const auto& [marked, failure] : *marks) {
      if (marked == name) return base::Fail(failure);
    }
  }
  return r.PathValue(name);
}

Handler AsHandler(std::shared_ptr<const Router> router) {
  return [router](ResponseWriter& w, Request& r) { return router->Serve(w, r); };
}

}  // namespace kestramar::http

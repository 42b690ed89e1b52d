#include "internal/api/gen/spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/api/gen/spec_pieces.h"
#include "platform/base/encoding.h"
#include "platform/openapi/document_json.h"

namespace kestramar::apigen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string DeflateRaw(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Stored pieces of arbitrary bytes, cut like the generator cuts them.
struct Pieces {
  explicit Pieces(std::string_view compressed) {
    const std::string text = base::Base64Encode(compressed, base::Base64::kStd);
    for (size_t i = 0; i < text.size(); i += 80) texts.push_back(text.substr(i, 80));
    for (const auto& t : texts) views.push_back(t);
  }
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
};

// The compact JSON the generator wrote beside the stored pieces.
std::string GeneratedJson() {
  std::ifstream in(KM_APIGEN_JSON, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DecodeSpec, StoredPiecesGiveTheGeneratedCompactJson) {
  const auto pieces = SpecPieces();
  ASSERT_GT(pieces.size(), 1u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) ASSERT_EQ(pieces[i].size(), 80u) << "piece " << i;
  EXPECT_GE(pieces.back().size(), 1u);
  EXPECT_LE(pieces.back().size(), 80u);

  auto json = decodeSpec();
  ASSERT_TRUE(json) << json.error().message();
  const std::string generated = GeneratedJson();
  ASSERT_FALSE(generated.empty()) << "openapi.json missing from the build tree";
  EXPECT_TRUE(*json == generated);
  EXPECT_THAT(*json, StartsWith(R"({"components":{)"));

  auto doc = GetSpec();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->version(), "3.0.3");
}

TEST(DecodeSpec, FailuresNameTheStepAndKeepTheirCause) {
  const std::string json(200000, 'x');  // several output buffers' worth
  const std::string compressed = DeflateRaw(json);
  struct Case {
    std::string name;
    std::string compressed_or_text;
    bool is_text;
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      {"not base64", "QUJD!", true, "error base64 decoding spec: illegal base64 data at input byte 4",
       "illegal base64 data at input byte 4"},
      {"missing padding", "QUI", true, "error base64 decoding spec: illegal base64 data at input byte", ""},
      {"truncated", compressed.substr(0, compressed.size() / 2), false, "read flate: unexpected EOF",
       "unexpected EOF"},
      {"empty", "", false, "read flate: unexpected EOF", "unexpected EOF"},
      {"reserved block type", "\x07\x00\x00", false, "read flate: corrupt input before offset", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pieces stored(c.compressed_or_text);
    const std::vector<std::string_view> pieces =
        c.is_text ? std::vector<std::string_view>{c.compressed_or_text} : stored.views;
    auto r = decodeSpec(pieces);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.message));
    ASSERT_NE(r.error().cause(), nullptr);
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
  }
  Pieces whole(compressed);
  auto back = decodeSpec(whole.views);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == json);
}

TEST(GetSpec, ADamagedStoredTextFailsEveryCallAlikeAndIsNotDecodedAgain) {
  Pieces good(DeflateRaw(R"({"openapi":"3.0.3","paths":{}})"));
  std::vector<std::string_view> pieces = good.views;
  pieces.back() = "*";
  const DecodedSpec decoded = decodeSpecCached(pieces);
  pieces = good.views;  // repaired after the decode: the kept result stays the failure

  auto first = GetSpec(decoded);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), StartsWith("error base64 decoding spec: illegal base64 data"));
  for (int i = 0; i < 3; ++i) {
    auto again = GetSpec(decoded);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first.error().message());
  }
  EXPECT_TRUE(GetSpec(decodeSpecCached(pieces)));
}

TEST(GetSpec, AReferenceIntoAnotherFileFailsWithItsCleanedPath) {
  Pieces stored(DeflateRaw(
      R"({"openapi":"3.0.3","components":{"schemas":{"A":{"$ref":"./shared//defs/../common.json#/B"}}}})"));
  auto doc = GetSpec(decodeSpecCached(stored.views));
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), HasSubstr("path not found: shared/common.json"));

  Pieces broken(DeflateRaw(R"({"openapi":"3.0.3","a":{"$ref":"#/components/schemas/Nope"}})"));
  auto invalid = GetSpec(decodeSpecCached(broken.views));
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("#/components/schemas/Nope"));
}

TEST(GetSpec, EachCallGivesADocumentOfItsOwn) {
  auto a = GetSpec();
  auto b = GetSpec();
  ASSERT_TRUE(a && b);
  EXPECT_NE(&openapi::Root(*a), &openapi::Root(*b));
  a->set_servers({openapi::Server{"/changed", ""}});
  EXPECT_EQ(a->servers()[0].url, "/changed");
  ASSERT_EQ(b->servers().size(), 1u);
  EXPECT_EQ(b->servers()[0].url, "/api/v1");
  auto c = GetSpec();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->servers()[0].url, "/api/v1");
}

TEST(GetSpec, TheStoredDocumentGivesEveryOperationWhatRoutingNeeds) {
  auto doc = GetSpec();
  ASSERT_TRUE(doc) << doc.error().message();
  size_t apps = 0;
  for (const auto& op : doc->operations()) {
    SCOPED_TRACE(op.method + " " + op.path);
    EXPECT_FALSE(op.operation_id.empty());
    EXPECT_EQ(op.tags.size(), 1u);
    EXPECT_FALSE(op.StringExtension("x-kestramar-permission").empty());
    if (op.BoolExtension("x-kestramar-app")) ++apps;
    for (const auto& p : op.parameters) {
      EXPECT_TRUE(p.in == openapi::ParameterIn::kPath || p.in == openapi::ParameterIn::kQuery);
      if (p.in == openapi::ParameterIn::kPath) {
        EXPECT_TRUE(p.required) << p.name;
      }
    }
  }
  EXPECT_EQ(apps, 7u);

  const auto* audit = doc->FindOperation("ListAuditEvents");
  ASSERT_NE(audit, nullptr);
  EXPECT_EQ(audit->method, "GET");
  EXPECT_EQ(audit->path, "/org/audit-events");
  EXPECT_EQ(audit->StringExtension("x-kestramar-permission"), "org:audit.read");
  std::vector<std::string> names;
  for (const auto& p : audit->parameters) names.push_back(p.name + ":" + p.type);
  EXPECT_THAT(names, ElementsAre("cursor:string", "limit:integer", "action:string", "actorId:string"));
  const auto& limit = openapi::ParameterObject(*doc, *audit, 1);
  EXPECT_EQ(openapi::Resolve(*doc, limit.at("schema")).at("default").as_int64(), 100);

  // The one path with path-level parameters gives them to each of its operations.
  for (const auto& op : doc->operations()) {
    if (op.path != "/instance/gateways/{id}/vpn-exits/{vpnId}") continue;
    ASSERT_EQ(op.parameters.size(), 2u) << op.operation_id;
    EXPECT_EQ(op.parameters[0].name, "id");
    EXPECT_EQ(op.parameters[1].name, "vpnId");
    EXPECT_EQ(op.parameters[1].format, "uuid");
  }
  const auto* error = openapi::Schema(*doc, "Error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->at("required").as_array().size(), 2u);
}

// Prints the start-up cost (decode and one load, the first time in this
// process and the best of a few repeats) and the stored sizes; the figures
// that matter are the release build's.
TEST(GetSpec, StartupCost) {
  using us = std::chrono::microseconds;
  auto elapsed = [](auto from, auto to) { return std::chrono::duration_cast<us>(to - from).count(); };
  long first_decode = 0, first_load = 0, best_decode = 0, best_load = 0;
  size_t json_size = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const DecodedSpec decoded = decodeSpecCached();
    const auto decoded_at = std::chrono::steady_clock::now();
    auto doc = GetSpec(decoded);
    const auto loaded_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(doc) << doc.error().message();
    json_size = decoded()->size();
    const long decode = elapsed(start, decoded_at), load = elapsed(decoded_at, loaded_at);
    if (round == 0) {
      first_decode = best_decode = decode;
      first_load = best_load = load;
    }
    best_decode = std::min(best_decode, decode);
    best_load = std::min(best_load, load);
  }
  size_t text = 0;
  for (auto p : SpecPieces()) text += p.size();
  std::cout << "stored: " << SpecPieces().size() << " pieces, " << text << " characters of base64, " << json_size
            << " bytes of JSON\nfirst: decodeSpec " << first_decode << " us, GetSpec " << first_load
            << " us; best of 5: decodeSpec " << best_decode << " us, GetSpec " << best_load << " us\n";
}

}  // namespace
}  // namespace kestramar::apigen

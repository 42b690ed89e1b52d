// Parsing of the browser's responses: client data, authenticator data and
// the attestation object.
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "platform/webauthn/cbor.h"
#include "platform/webauthn/json.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::webauthn {
namespace json = boost::json;
using namespace detail;

namespace {

// The longest credential id a relying party accepts (§7.1).
constexpr std::size_t kMaxCredentialID = 1023;
// rpIdHash, flags and the counter.
constexpr std::size_t kAuthDataHead = 32 + 1 + 4;

// The bytes 00 00 01 02 give 258. Each shifted byte is widened to uint32 first, because a plain
// unsigned char promotes to int and 0x80 << 24 does not fit there.
std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Extracts the members without comparing type, challenge or origin to expected values; that is
// left to the caller.
base::Result<ClientData> ParseClientData(std::string raw) {
  KM_ASSIGN_OR_RETURN(const json::object o, ParseObject(raw, "clientDataJSON"));
  ClientData c;
  KM_ASSIGN_OR_RETURN(c.Type, TextMember(o, "type"));
  KM_ASSIGN_OR_RETURN(c.Challenge, BytesMember(o, "challenge"));
  KM_ASSIGN_OR_RETURN(c.Origin, TextMember(o, "origin"));
  // Optional: when absent, CrossOrigin keeps the default of ClientData. A member that is present
  // must be a boolean, so null fails.
  if (const json::value* v = o.if_contains("crossOrigin")) {
    if (!v->is_bool()) return base::Fail("crossOrigin is not a boolean");
    c.CrossOrigin = v->as_bool();
  }
  // The exact input bytes are kept because signatures cover their hash, and serializing the parsed
  // object again could give different bytes. The move comes last since ParseObject reads raw.
  c.Raw = std::move(raw);
  return c;
}

// The common members of both responses: rawId (equal to id), type, and the
// response object.
struct Envelope {
  std::string ID;
  // Still JSON, since creation and assertion responses read different members from it.
  json::object Response;
  ClientData Client;
};

base::Result<Envelope> ParseEnvelope(std::string_view text) {
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(text, "response"));
  KM_ASSIGN_OR_RETURN(const std::string type, TextMember(o, "type"));
  if (type != "public-key") return base::Fail(fmt::format("credential type {} is not public-key", type));
  Envelope e;
  KM_ASSIGN_OR_RETURN(e.ID, BytesMember(o, "rawId"));
  KM_ASSIGN_OR_RETURN(const std::string id, BytesMember(o, "id"));
  // Compares the decoded bytes, so a difference in padding alone does not matter. An empty id
  // fails here too, with the same text.
  if (id != e.ID || e.ID.empty()) return base::Fail("id and rawId differ");
  json::value* r = o.if_contains("response");
  if (r == nullptr || !r->is_object()) return base::Fail("response is missing or not an object");
  e.Response = std::move(r->as_object());
  KM_ASSIGN_OR_RETURN(std::string client, BytesMember(e.Response, "clientDataJSON"));
  KM_ASSIGN_OR_RETURN(e.Client, ParseClientData(std::move(client)));
  return e;
}

}  // namespace

// Walks the layout front to back: hash in bytes 0 to 31, flags in byte 32, counter in bytes 33 to
// 36, then the optional sections from byte 37. `rest` is the cursor; each section removes what it
// has read, so the order of the two flag blocks must follow the layout.
base::Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw) {
  if (raw.size() < kAuthDataHead) return base::Fail("authenticator data: too short");
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  AuthenticatorData a;
  a.RPIDHash = std::string(raw.substr(0, 32));
  a.Flags = p[32];
  a.SignCount = BigEndian32(p + 33);
  std::string_view rest = raw.substr(kAuthDataHead);
  if (a.Flags & kFlagAT) {
    // 16 bytes of AAGUID and a two-byte credential id length.
    if (rest.size() < 18) return base::Fail("authenticator data: attested credential data too short");
    AttestedCredential cred;
    cred.AAGUID = std::string(rest.substr(0, 16));
    // Big-endian: 0x03 0xFF gives 1023, the longest length accepted. The casts matter where char
    // is signed, as 0xFF would otherwise widen to a huge value.
    const std::size_t id_len = (std::size_t{static_cast<unsigned char>(rest[16])} << 8) | static_cast<unsigned char>(rest[17]);
    rest.remove_prefix(18);
    if (id_len == 0 || id_len > kMaxCredentialID) return base::Fail("authenticator data: bad credential id length");
    if (rest.size() < id_len) return base::Fail("authenticator data: credential id truncated");
    cred.ID = std::string(rest.substr(0, id_len));
    rest.remove_prefix(id_len);
    std::size_t used = 0;
    // The key has no length prefix, so it is decoded just to learn where it ends. Its encoded
    // bytes are stored; whether they form a usable COSE key is not decided here.
    KM_TRY(LoadCbor(rest, "authenticator data: credential public key", &used));
    cred.PublicKey = std::string(rest.substr(0, used));
    rest.remove_prefix(used);
    a.Attested = std::move(cred);
  }
  if (a.Flags & kFlagED) {
    // No length is requested, so the extensions must fill everything that is left.
    KM_ASSIGN_OR_RETURN(const CborPtr ext, LoadCbor(rest, "authenticator data: extensions"));
    if (!cbor_isa_map(ext.get())) return base::Fail("authenticator data: extensions are not a map");
    rest = {};
  }
  // With neither flag set, the input must therefore be exactly 37 bytes long.
  if (!rest.empty()) return base::Fail("authenticator data: bytes after the end");
  a.Raw = std::string(raw);
  return a;
}

base::Result<CreationResponse> ParseCreationResponse(std::string_view text) {
  KM_ASSIGN_OR_RETURN(Envelope e, ParseEnvelope(text));
  CreationResponse out;
  out.ID = std::move(e.ID);
  out.Client = std::move(e.Client);
  KM_ASSIGN_OR_RETURN(out.Transports, TextList(e.Response, "transports"));
  KM_ASSIGN_OR_RETURN(const std::string att_bytes, BytesMember(e.Response, "attestationObject"));
  KM_ASSIGN_OR_RETURN(const CborPtr att, LoadCbor(att_bytes, "attestation object"));
  if (!cbor_isa_map(att.get())) return base::Fail("attestation object is not a map");
  KM_ASSIGN_OR_RETURN(out.Format, TextOf(MapGet(att.get(), "fmt"), "fmt"));
  // stmt is a plain pointer to a member of att, so att has to stay alive until the statement is
  // encoded.
  const cbor_item_t* stmt = MapGet(att.get(), "attStmt");
  if (stmt == nullptr || !cbor_isa_map(stmt)) return base::Fail("attStmt is missing or not a map");
  unsigned char* buf = nullptr;
  std::size_t buf_size = 0;
  const std::size_t n = cbor_serialize_alloc(stmt, &buf, &buf_size);
  out.Statement = std::string(reinterpret_cast<const char*>(buf), n);
  free(buf);  // NOLINT: allocated by libcbor with malloc
  // Even an empty map encodes to one byte, so zero can only mean failure. In that case buf is
  // null, which both the zero-length string and free accept.
  if (n == 0) return base::Fail("attStmt cannot be encoded");
  KM_ASSIGN_OR_RETURN(const std::string auth, BytesOf(MapGet(att.get(), "authData"), "authData"));
  KM_ASSIGN_OR_RETURN(out.Auth, ParseAuthenticatorData(auth));
  return out;
}

base::Result<AssertionResponse> ParseAssertionResponse(std::string_view text) {
  KM_ASSIGN_OR_RETURN(Envelope e, ParseEnvelope(text));
  AssertionResponse out;
  out.ID = std::move(e.ID);
  out.Client = std::move(e.Client);
  KM_ASSIGN_OR_RETURN(const std::string auth, BytesMember(e.Response, "authenticatorData"));
  KM_ASSIGN_OR_RETURN(out.Auth, ParseAuthenticatorData(auth));
  KM_ASSIGN_OR_RETURN(out.Signature, BytesMember(e.Response, "signature"));
  // An absent or null userHandle leaves the field at its default; BytesMember alone would reject
  // both.
  if (const json::value* h = e.Response.if_contains("userHandle"); h != nullptr && !h->is_null()) {
    KM_ASSIGN_OR_RETURN(out.UserHandle, BytesMember(e.Response, "userHandle"));
  }
  return out;
}

}  // namespace kestramar::webauthn

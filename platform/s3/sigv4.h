#pragma once
// Request signing with AWS Signature Version 4, as object stores expect it.
//
// The signer works on a request that is already addressed: the canonical
// URI is the request path exactly as sent (object stores neither normalise
// nor double-encode it), the query is given as decoded name/value pairs and
// is encoded and sorted here, and every header given is signed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::s3 {

struct Credentials {
  std::string access_key_id{};
  std::string secret_access_key{};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignInput {
  std::string method{};                  // "GET", "PUT", ...
  std::string canonical_uri{};           // encoded path, "/" when empty
  HeaderList query{};                    // decoded names and values
  HeaderList headers{};                  // must include "host"
  std::string payload_hash{};            // hex SHA-256 of the body
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex); "/" is kept when `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash);

std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA-256.
std::string HmacSha256(std::string_view key, std::string_view data);

// "20130524T000000Z" in UTC.
std::string AmzDate(base::TimePoint t);

// The query as it appears in the canonical request (and may be sent):
// names and values encoded, sorted by name then value, "name=value" joined
// with "&".
std::string CanonicalQuery(const HeaderList& query);
// Header names lower-cased, values trimmed with inner runs of blanks
// collapsed, sorted by name; returns the canonical block (each line ends
// with "\n") and the signed-header list ("host;x-amz-date").
std::pair<std::string, std::string> CanonicalHeaders(const HeaderList& headers);
std::string CanonicalRequest(const SignInput& in);

// The value of the Authorization header for `in` at `amz_date`
// ("20130524T000000Z"), which must also be the request's x-amz-date header.
std::string Authorization(const SignInput& in, const Credentials& creds, std::string_view region,
                          std::string_view service, std::string_view amz_date);

}  // namespace kestramar::s3

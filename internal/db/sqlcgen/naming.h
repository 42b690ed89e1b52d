#pragma once
// How record fields are named after columns, aliases and parameters: split
// at "_", each word capitalised, "id" written "ID", and a fixed table of
// whole names that are spelled differently.

#include <string>
#include <string_view>

namespace kestramar::sqlcgen {

// "org_id" -> "OrgID", "public_url" -> "PublicUrl", "cert_pem" -> "CertPEM".
std::string FieldName(std::string_view column);

}  // namespace kestramar::sqlcgen

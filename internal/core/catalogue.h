#pragma once
// The catalogue of error codes: every code that an operation of the system
// answers with a domain Error, with its status, the field it names, its
// messages and the areas that build it. The pair of status and code is what
// callers may rely on; messages are for people. Tests check the code that
// builds errors against it.

#include <span>
#include <string_view>

namespace kestramar::core {

struct CatalogueEntry {
  int Status;
  std::string_view Code;
  // The input field(s) set on the error, comma-separated; "(passed in)"
  // when the calling operation names it; empty when none.
  std::string_view Field;
  // The messages, as fmt formats, separated by "; "; empty where the area
  // that builds the code defines them.
  std::string_view Message;
  // The areas whose operations build it, separated by "; ".
  std::string_view Areas;
};

// Ordered by status, then code; one entry per pair.
std::span<const CatalogueEntry> Catalogue();
// The entry of (status, code), or null.
const CatalogueEntry* FindInCatalogue(int status, std::string_view code);

// The kinds of the 404 "not_found": "{} not found" names one of them.
std::span<const std::string_view> NotFoundKinds();

// A control-protocol error that the domain returns to the control server.
struct ControlErrorEntry {
  std::string_view Code;
  std::string_view Message;
  bool Held;  // one value shared for the process (see errors.h)
  std::string_view Where;
};
std::span<const ControlErrorEntry> ControlErrors();

}  // namespace kestramar::core

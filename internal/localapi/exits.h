#pragma once
// The node's internet exits as the local API shows them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::localapi {

struct ExitNode {
  std::string ID;
  std::string Name;
  bool Alive = false;
  friend bool operator==(const ExitNode&, const ExitNode&) = default;
};

struct ExitStatus {
  std::vector<ExitNode> Nodes;  // always written, [] when empty
  std::string Assigned;         // the organisation's default exit
  bool Required = false;
  bool Off = false;             // the user turned the assigned exit off
  std::string Selected;         // the chosen exit
  std::string Active;           // the exit in use
  std::string Failure;          // the choice's failure mode
  std::string Fallback;         // "direct" or "block" while the choice is unusable
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What a caller posts to choose an exit; an empty exit turns it off.
struct InternetRequest {
  std::string Exit;
  friend bool operator==(const InternetRequest&, const InternetRequest&) = default;
};

// Every member but "nodes" is left out when empty or false. No whitespace.
void AppendJSON(std::string& out, const ExitStatus& s);
std::string ToJSON(const ExitStatus& s);
std::string ToJSON(const InternetRequest& r);
// Reads one object; a missing member or null reads as the zero value.
// On failure `out` is unchanged.
base::Status FromJSON(std::string_view text, ExitStatus& out);
base::Status FromJSON(std::string_view text, InternetRequest& out);

}  // namespace kestramar::localapi

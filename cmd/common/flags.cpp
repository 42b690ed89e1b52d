/*
 * Turns registered flags and an argument list into values written straight through the callers'
 * pointers. Text and Bool store a default in the target and record the flag; Parse then walks the
 * arguments, looks each name up with Find and writes the value, so registration has to come first
 * and the targets have to outlive Parse. Given and Args answer from what Parse recorded, and
 * FlagList builds the help that Parse prints.
 */
#include "cmd/common/flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::cmd {

void FlagSet::Text(std::string name, std::string value_name, std::string* target, std::string default_value,
                   std::string help) {
  *target = default_value;
  flags_.push_back(Flag{std::move(name), std::move(value_name), std::move(default_value), std::move(help), target});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  *target = false;
  flags_.push_back(Flag{std::move(name), "", "", std::move(help), nullptr, target});
}

bool FlagSet::Given(std::string_view name) const { return given_.contains(name); }

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::FlagList() const {
  std::string out = fmt::format("Flags of {}:\n", command_);
  size_t width = 0;
  // The 3 is for two dashes and the space before the value name: config with FILE gives 6 + 4 + 3
  // = 13, the length of "--config FILE".
  for (const auto& f : flags_) width = std::max(width, f.name.size() + f.value_name.size() + 3);
  for (const auto& f : flags_) {
    const std::string spelled = f.boolean ? fmt::format("--{}", f.name) : fmt::format("--{} {}", f.name, f.value_name);
    if (f.boolean) {
      out += fmt::format("  {:<{}}  {}\n", spelled, width, f.help);
      continue;
    }
    const std::string dflt =
        f.default_value.empty() ? "no default" : fmt::format("default {}", base::Quote(f.default_value));
    out += fmt::format("  {:<{}}  {} ({})\n", spelled, width, f.help, dflt);
  }
  return out;
}

std::optional<int> FlagSet::Parse(std::span<const std::string> args, std::FILE* err) {
  auto fail = [&](const std::string& message) {
    std::fputs(fmt::format("{}\n{}", message, FlagList()).c_str(), err);
    return 2;
  };
  size_t i = 0;
  std::vector<std::string> positional;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty string counts as a positional argument, not as a flag.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!interspersed_) break;
      positional.push_back(arg);
      ++i;
      continue;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--out=a=b" stores a=b. "--out=" holds an empty value that
    // is present, so no further argument is taken.
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        std::fputs(FlagList().c_str(), err);
        return 0;
      }
      // Only the name: the value of a mistyped flag may be a secret.
      return fail(fmt::format("unknown flag: {}{}", arg.starts_with("--") ? "--" : "-", name));
    }
    ++i;
    given_.insert(flag->name);
    if (flag->boolean) {
      if (!value || *value == "true" || *value == "1" || *value == "t") {
        *flag->boolean = true;
      } else if (*value == "false" || *value == "0" || *value == "f") {
        *flag->boolean = false;
      } else {
        return fail(fmt::format("invalid boolean value for --{}: {}", flag->name, base::Quote(*value)));
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail(fmt::format("flag needs a value: --{}", flag->name));
      // The next argument is taken whole even if it starts with a dash: "--count -3" stores "-3".
      value = args[i++];
    }
    *flag->target = std::move(*value);
  }
  // Reached only on success: a failed Parse leaves args_ alone, though earlier flags have already
  // written their targets.
  args_ = std::move(positional);
  args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace kestramar::cmd

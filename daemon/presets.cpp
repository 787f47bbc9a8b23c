#include "presets.hpp"

#include <map>

namespace gatewardend {

namespace {

const std::map<std::string, guard_patterns>& presets() {
  static const std::map<std::string, guard_patterns> all = {
      {"sshd",
       {{R"(^(?:.*: )?Failed (?:password|publickey|none|keyboard-interactive/pam) for (?:invalid user )?.* from (?P<address>[0-9A-Fa-f.:]+) port [0-9]+ ssh2$)",
         R"(^(?:.*: )?Invalid user .* from (?P<address>[0-9A-Fa-f.:]+) port [0-9]+$)"},
        {R"(^(?:.*: )?Accepted [a-z-]+ for .* from (?P<address>[0-9A-Fa-f.:]+) port [0-9]+ ssh2)"}}},
  };
  return all;
}

}  // namespace

bool find_preset(const std::string& name, guard_patterns& patterns) {
  const auto found = presets().find(name);
  if (found == presets().end()) return false;
  patterns = found->second;
  return true;
}

std::vector<std::string> preset_names() {
  std::vector<std::string> names;
  for (const auto& preset : presets()) names.push_back(preset.first);
  return names;
}

}  // namespace gatewardend

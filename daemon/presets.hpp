// The patterns that ship with gatewardend, for the servers it knows by name,
// written from the lines that the Debian 12 servers log (the test corpus,
// tests/daemon/corpus/, holds them).

#ifndef GATEWARDEN_DAEMON_PRESETS_HPP_
#define GATEWARDEN_DAEMON_PRESETS_HPP_

#include <string>
#include <vector>

#include "matcher.hpp"

namespace gatewardend {

// The patterns of the preset called name; false when there is none.
bool find_preset(const std::string& name, guard_patterns& patterns);

// The names of the presets, for messages.
std::vector<std::string> preset_names();

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_PRESETS_HPP_

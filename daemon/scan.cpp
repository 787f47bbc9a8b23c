#include "scan.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "config.hpp"
#include "matcher.hpp"
#include "presets.hpp"

namespace gatewardend {

int scan_main(const std::vector<std::string>& args) {
  std::string preset;
  std::string config;
  std::string file;
  bool list = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--preset" && i + 1 < args.size()) {
      preset = args[++i];
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else if (args[i] == "--list") {
      list = true;
    } else if (file.empty() && !args[i].empty() && args[i][0] != '-') {
      file = args[i];
    } else {
      std::cerr << "gatewardend scan: unexpected " << args[i] << "\n";
      return 2;
    }
  }
  if (file.empty() || preset.empty() == config.empty()) {
    std::cerr << "usage: gatewardend scan (--preset NAME | --config PATH) "
                 "[--list] FILE\n";
    return 2;
  }
  std::vector<guard_patterns> guards(1);
  if (!preset.empty()) {
    if (!find_preset(preset, guards[0])) {
      std::cerr << "gatewardend scan: no preset " << preset << "\n";
      return 2;
    }
  } else {
    try {
      guards.clear();
      for (const guard_settings& guard : read_config(config).guards)
        guards.push_back(guard.compiled_patterns);
    } catch (const config_error& error) {
      std::cerr << error.what() << "\n";
      return 2;
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "gatewardend scan: cannot open " << file << "\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const matcher compiled(guards);
  std::map<std::string, uint64_t> addresses;
  uint64_t lines = 0;
  uint64_t matched = 0;
  std::string line;
  line_match found;
  while (std::getline(in, line)) {
    ++lines;
    for (std::size_t guard = 0; guard < guards.size(); ++guard) {
      if (compiled.match(guard, line, found) &&
          found.kind == line_kind::failure) {
        ++matched;
        ++addresses[found.address];
        break;
      }
    }
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  if (list)
    for (const auto& [address, count] : addresses)
      std::cout << address << " " << count << "\n";
  std::printf("lines=%llu matched=%llu addresses=%zu seconds=%.3f\n",
              static_cast<unsigned long long>(lines),
              static_cast<unsigned long long>(matched), addresses.size(),
              took.count());
  return 0;
}

}  // namespace gatewardend

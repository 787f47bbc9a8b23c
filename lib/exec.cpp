#include "exec.hpp"

#include <cstdio>
#include <memory>

const char* const exec_error_text =
    "[ERROR] Cant pipe stream in execute command ";

namespace {

struct pipe_closer {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as declared
std::string exec(std::string command) {
  const std::unique_ptr<FILE, pipe_closer> pipe(popen(command.c_str(), "r"));
  if (!pipe) throw std::string(exec_error_text);
  std::string result;
  char buffer[200];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) result += buffer;
  return result;
}

#include "exec.hpp"

#include <cstdio>
#include <memory>

namespace {

const char* const exec_error_text =
    "[ERROR] Cant pipe stream in execute command ";

struct pipe_closer {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as declared
std::string exec(std::string command) {
  const std::unique_ptr<FILE, pipe_closer> pipe(popen(command.c_str(), "r"));
  if (!pipe) throw std::string(exec_error_text);
  std::string result;
  // Read by byte count, not as C strings: a NUL in the output would cut a
  // piece short and drop the rest of its line, so that "\0x\nRule added\n"
  // came back as the success reply.
  char buffer[200];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
    result.append(buffer, got);
  return result;
}

#include "exec.hpp"

#include <cstdio>
#include <memory>

#include "descriptor_io.hpp"

namespace dovrik {

namespace {

const char* const exec_error_text =
    "[ERROR] Cant pipe stream in execute command ";

struct pipe_closer {
  // glibc's pclose() waits for the shell again when a signal interrupts it.
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as declared
std::string exec(std::string command) {
  // "e": the pipe is close-on-exec, so commands started by other threads
  // meanwhile do not hold it open.
  const std::unique_ptr<FILE, pipe_closer> pipe(popen(command.c_str(), "re"));
  if (!pipe) throw std::string(exec_error_text);
  std::string result;
  // Read the descriptor itself, by byte count: a signal handler installed
  // without SA_RESTART makes read() fail with EINTR, which stdio would take
  // for the end of the output and cut the reply short; and a NUL in the
  // output must not cut a piece short, or "\0x\nRule added\n" would come
  // back as the success reply.
  read_all(fileno(pipe.get()), result);
  return result;
}

}  // namespace dovrik

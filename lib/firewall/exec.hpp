// The command runner: one shell command, its standard output captured.

#ifndef GATEWARDEN_EXEC_HPP_
#define GATEWARDEN_EXEC_HPP_

#include <string>

#include "error.hpp"

namespace dovrik {

// Runs command through /bin/sh and returns everything it printed on its
// standard output, line feeds included; its standard input and standard
// error are the process's own, and its exit status is not looked at.
//
// Throws an outcome whose message is "[ERROR] Cant pipe stream in execute
// command " when the pipe or the shell cannot be started.  Safe to call from
// several threads at once: each call has its own pipe, close-on-exec.  Blocks
// until the command closes its output and ends, also when signals that the
// process catches (with or without SA_RESTART) arrive meanwhile.
std::string exec(std::string command);

// The same, but the standard output is put into output and what the command
// prints on its standard error into errors (each replacing its content)
// instead of reaching the process's.  Both streams are read as they come, so
// a command that fills one while the other waits does not block.  Returns the
// failure, with the same message, instead of throwing it.
outcome exec(const std::string& command, std::string& output,
             std::string& errors);

// The same, with a copy of descriptor open in the shell as its descriptor
// number given_as, which what the shell starts inherits in turn; descriptor
// itself may be close-on-exec, so that commands that other threads start
// meanwhile do not get it.
outcome exec(const std::string& command, int descriptor, int given_as,
             std::string& output, std::string& errors);

}  // namespace dovrik

#endif  // GATEWARDEN_EXEC_HPP_

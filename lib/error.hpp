// How the internal units hand a failure to their caller.

#ifndef GATEWARDEN_ERROR_HPP_
#define GATEWARDEN_ERROR_HPP_

#include <cerrno>
#include <string>
#include <utility>

namespace dovrik {

// What a step that can fail did: success, or the system's error number of
// the step that failed and, where the caller shows one, the text to show.
// Converts to true on success, so that a caller tests it as it would a bool.
struct outcome {
  int code = 0;  // 0: success
  std::string message;

  explicit operator bool() const { return code == 0; }

  // A failure of the step whose error number is code; a step that failed
  // without setting one counts as an I/O error.
  static outcome failure(int code, std::string message = {}) {
    return outcome{code == 0 ? EIO : code, std::move(message)};
  }
};

}  // namespace dovrik

#endif  // GATEWARDEN_ERROR_HPP_

// A stand-in firewall for the tests: a fake sudo, first on PATH, that records
// each command line and prints the reply that the test chose.

#ifndef GATEWARDEN_TESTS_FAKE_FIREWALL_HPP_
#define GATEWARDEN_TESTS_FAKE_FIREWALL_HPP_

#include <sys/resource.h>

#include <string>
#include <vector>

namespace gatewarden_test {

// A private temporary directory, removed with everything in it at the end.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

class fake_firewall {
 public:
  // Puts the stand-in first on PATH; it answers nothing until told.
  fake_firewall();
  ~fake_firewall();
  fake_firewall(const fake_firewall&) = delete;
  fake_firewall& operator=(const fake_firewall&) = delete;

  // Sets the reply to "prepend" (a ban) and to "delete" (a lift).
  void reply_to_insert(const std::string& reply);
  void reply_to_delete(const std::string& reply);

  // Every command line run so far, oldest first, without "sudo".
  std::vector<std::string> commands() const;

  const std::string& directory() const { return dir_.path(); }

 private:
  scratch_dir dir_;
  std::string old_path_;
};

// While it lives, the process cannot open another file descriptor, so that
// popen() fails to make its pipe.
class no_free_descriptors {
 public:
  no_free_descriptors();
  ~no_free_descriptors();
  no_free_descriptors(const no_free_descriptors&) = delete;
  no_free_descriptors& operator=(const no_free_descriptors&) = delete;

 private:
  rlimit old_limit_{};
};

// While it lives, no file of the process grows beyond the given size, as if
// the disk were full; writes beyond it fail with EFBIG instead of raising
// SIGXFSZ.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes);
  ~file_size_limit();
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int);
};

// The recorded command lines of a ban and a lift of ip, and of the closing of
// its connections; each names ip as given.
std::string insert_command(const std::string& ip);
std::string delete_command(const std::string& ip);
std::string cut_command(const std::string& ip);

// What ufw answers.
inline const char* const rule_added = "Rule added\n";
inline const char* const rule_deleted = "Rule deleted\n";
inline const char* const rule_exists = "Skipping inserting existing rule\n";
inline const char* const no_such_rule = "Could not delete non-existent rule\n";

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_FAKE_FIREWALL_HPP_

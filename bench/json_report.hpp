// The results of a benchmark program that runs in the firewall sandbox (or
// beside it), written as JSON in the form that docs/benchmark-json.md
// describes and scripts/bench_json.py reads.

#ifndef GATEWARDEN_BENCH_JSON_REPORT_HPP_
#define GATEWARDEN_BENCH_JSON_REPORT_HPP_

#include <string>
#include <vector>

namespace gatewarden_bench {

// The members of one JSON object, in the order they are added: a run's
// parameters, its context, or the labels that place a result.  A number
// that is not finite is written as null; a text is escaped as JSON wants.
class json_fields {
 public:
  json_fields& add(const std::string& key, double number);
  json_fields& add(const std::string& key, const std::string& text);
  json_fields& add(const std::string& key, const std::vector<double>& numbers);
  json_fields& add(const std::string& key, const json_fields& object);
  // Adds the members of more after these.
  json_fields& merge(const json_fields& more);

  bool empty() const { return members_.empty(); }
  // The object: {"key": value, ...}.
  std::string object() const;

 private:
  void key(const std::string& name);
  std::string members_;
};

// A report on standard output.  The constructor writes its head (program,
// parameters, context); each value() and series() adds a result on a line
// of its own, flushed at once, so that a long run shows how far it got; the
// destructor closes the list and the object, on an early return too.  One
// thread only.  Blocks on standard output alone.
class json_report {
 public:
  // The context holds the host's name, the date (UTC) and the cores online,
  // then the members of more_context (the firewall's versions, say).
  json_report(const char* program, const json_fields& parameters,
              const json_fields& more_context = json_fields());
  ~json_report();
  json_report(const json_report&) = delete;
  json_report& operator=(const json_report&) = delete;

  // A result of one number, in unit.
  void value(const char* name, const char* unit, double number,
             const json_fields& labels = json_fields());
  // A result that sums up a series of measurements in unit: their count
  // and, when there are any, their median, 99th percentile (nearest rank),
  // least and greatest.
  void series(const char* name, const char* unit,
              const std::vector<double>& values,
              const json_fields& labels = json_fields());

 private:
  void result(const char* name, const char* unit, const json_fields& labels,
              const json_fields& figures);
  bool first_result_ = true;
};

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_JSON_REPORT_HPP_

// gatewarden-json-report-test: writes a report whose texts and numbers are
// the hard cases of JSON (quotes, backslashes, control characters, UTF-8,
// numbers that are not finite or need every digit), for
// bench/report-test/writer_test.py to read back and compare.

#include "json_report.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

int main() {
  using gatewarden_bench::json_fields;
  const std::string hard =
      std::string("a \"quoted\" \\ path\n\ttab \x01\x1f") + "\x7f caf\xc3\xa9";
  gatewarden_bench::json_report report(
      "gatewarden-json-report-test",
      json_fields()
          .add("text", hard)
          .add("list", std::vector<double>{0.0, -1.5, 1e300}),
      json_fields().add("ufw", hard));
  report.value("third", "ratio", 1.0 / 3.0);
  report.value("tiny", "s", 5e-324);
  report.value("whole", "bytes", 9007199254740992.0);
  report.value("not_a_number", "ms", std::nan(""));
  report.value("infinite", "ms", std::numeric_limits<double>::infinity(),
               json_fields().add("phase", hard).add("at", 2));
  report.series("none", "ms", {});
  report.series("four", "ms", {4, 1, 3, 2});
  return 0;
}

/*
 * Builds JSON as text and streams it to standard output while a benchmark runs. json_fields
 * collects members without their braces, which lets objects be nested or merged by joining
 * strings. json_report opens the document in its constructor, appends results through result(),
 * and closes it in its destructor, so the output is complete JSON only after that. Between calls
 * it remembers just whether a result has been written.
 */
#include "json_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "statistics.hpp"

namespace gatewarden_bench {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x",
                        static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The shortest text that reads back as the same double.
std::string number_text(double number) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(number)) return "null";
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, number);
  // to_chars() writes no terminating zero, so the end pointer sets the length. One third gives
  // 0.3333333333333333.
  return {text, written.ptr};
}

std::string utc_date() {
  const time_t now = time(nullptr);
  tm parts{};
  char text[32];
  gmtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return text;
}

std::string host_name() {
  // The zeroed array and the size less one keep a terminator in place even if the name is cut
  // short.
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

void emit(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Starts a member, with a comma only when one precedes it; each add() must then append exactly one
// value. Names are not checked for duplicates.
void json_fields::key(const std::string& name) {
  if (!members_.empty()) members_ += ", ";
  members_ += quoted(name) + ": ";
}

json_fields& json_fields::add(const std::string& name, double number) {
  key(name);
  members_ += number_text(number);
  return *this;
}

json_fields& json_fields::add(const std::string& name,
                              const std::string& text) {
  key(name);
  members_ += quoted(text);
  return *this;
}

json_fields& json_fields::add(const std::string& name,
                              const std::vector<double>& numbers) {
  key(name);
  members_ += "[";
  for (std::size_t i = 0; i < numbers.size(); ++i)
    members_ += (i == 0 ? "" : ", ") + number_text(numbers[i]);
  members_ += "]";
  return *this;
}

json_fields& json_fields::add(const std::string& name,
                              const json_fields& object) {
  key(name);
  // The nested object is copied as text now, so later additions to it do not show here.
  members_ += object.object();
  return *this;
}

json_fields& json_fields::merge(const json_fields& more) {
  // A separator is needed only when both sides have members; otherwise a stray comma would break
  // the JSON.
  if (!members_.empty() && !more.members_.empty()) members_ += ", ";
  members_ += more.members_;
  return *this;
}

std::string json_fields::object() const { return "{" + members_ + "}"; }

json_report::json_report(const char* program, const json_fields& parameters,
                         const json_fields& more_context) {
  json_fields context;
  context.add("host", host_name())
      .add("date", utc_date())
      .add("cores", static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
  context.merge(more_context);
  // The object and the results array stay open here for the destructor to close.
  emit("{\"program\": " + quoted(program) +
       ",\n \"parameters\": " + parameters.object() +
       ",\n \"context\": " + context.object() + ",\n \"results\": [");
}

json_report::~json_report() { emit(first_result_ ? "]}\n" : "\n]}\n"); }

void json_report::value(const char* name, const char* unit, double number,
                        const json_fields& labels) {
  result(name, unit, labels, json_fields().add("value", number));
}

void json_report::series(const char* name, const char* unit,
                         const std::vector<double>& values,
                         const json_fields& labels) {
  json_fields figures;
  figures.add("count", static_cast<double>(values.size()));
  // An empty series reports only its count of 0, since min_element() would return an end iterator
  // that must not be dereferenced.
  if (!values.empty()) {
    figures.add("median", median(values))
        .add("p99", quantile(values, 0.99))
        .add("min", *std::min_element(values.begin(), values.end()))
        .add("max", *std::max_element(values.begin(), values.end()));
  }
  result(name, unit, labels, figures);
}

void json_report::result(const char* name, const char* unit,
                         const json_fields& labels,
                         const json_fields& figures) {
  json_fields line;
  line.add("name", std::string(name)).add("unit", std::string(unit));
  if (!labels.empty()) line.add("labels", labels);
  line.merge(figures);
  // The separator goes before a result, not after it, because nobody knows yet whether another
  // follows. A line reads {"name": "whole", "unit": "bytes", "value": 9007199254740992}, with
  // labels before the figures when there are some.
  emit((first_result_ ? "\n  " : ",\n  ") + line.object());
  first_result_ = false;
}

}  // namespace gatewarden_bench

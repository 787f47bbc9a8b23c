/*
 * Both functions take the measurements by value and sort that copy, so the caller's order is left
 * as it was.
 */
#include "statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace gatewarden_bench {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle]
                           : (values[middle - 1] + values[middle]) / 2;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  // The rank counts from 1: for 10 values and q 0.99, ceil(9.9) = 10 gives index 9.
  const double rank = std::ceil(q * static_cast<double>(values.size()));
  const std::size_t index =
      rank < 1 ? 0
               : std::min(values.size(), static_cast<std::size_t>(rank)) - 1;
  return values[index];
}

}  // namespace gatewarden_bench

// Order statistics of the benchmarks' measurements.

#ifndef GATEWARDEN_BENCH_STATISTICS_HPP_
#define GATEWARDEN_BENCH_STATISTICS_HPP_

#include <vector>

namespace gatewarden_bench {

// Median and q-quantile (nearest rank) of values, which must not be empty.
double median(std::vector<double> values);
double quantile(std::vector<double> values, double q);

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_STATISTICS_HPP_

#pragma once
// The Prometheus text exposition format, version 0.0.4: each family once, its HELP and
// TYPE lines first, then its samples; label values escaped, numbers as Prometheus
// reads them (+Inf, NaN, integers without a fraction).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::base {

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

using PrometheusLabels = std::vector<std::pair<std::string_view, std::string_view>>;

class PrometheusText {
 public:
  // "counter", "gauge" or "histogram". A family starts here and lasts until the next.
  PrometheusText& family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the current family; suffix names a histogram's _bucket, _sum, _count.
  PrometheusText& sample(double value, const PrometheusLabels& labels = {}, std::string_view suffix = {});
  // A histogram's samples: upper bounds (ascending, without +Inf) with their cumulative
  // counts, the +Inf bucket from count, then _sum and _count.
  PrometheusText& histogram(const std::vector<double>& bounds, const std::vector<uint64_t>& cumulative, double sum,
                            uint64_t count, const PrometheusLabels& labels = {});
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string name_;
};

// A number as the format writes it: "+Inf", "-Inf", "NaN", or the shortest text that
// reads back as the same double.
std::string prometheusNumber(double value);

}  // namespace ostrel::base

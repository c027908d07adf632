/*
 * Builds Prometheus text in one growing string. family writes the HELP and TYPE lines and
 * remembers the family name. Each later sample or histogram call writes lines under that name
 * until the next family call, so family must come first. Label values and HELP text share one
 * escaper, and every number goes through prometheusNumber.
 */
#include "base/prometheus_text.h"

#include <charconv>
#include <cmath>

namespace ostrel::base {

namespace {

// HELP text escapes backslash and line feed; label values the double quote as well.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  // Works byte by byte. UTF-8 sequences pass through unchanged because none of their bytes equals
  // an escaped ASCII character.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string prometheusNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // to_chars without a format gives the shortest text that reads back as the same double, so 3.0
  // comes out as 3. A failed conversion falls back to NaN.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

PrometheusText& PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  name_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
  return *this;
}

PrometheusText& PrometheusText::sample(double value, const PrometheusLabels& labels, std::string_view suffix) {
  out_ += name_;
  out_ += suffix;
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      appendEscaped(out_, text, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += prometheusNumber(value);
  out_ += '\n';
  return *this;
}

PrometheusText& PrometheusText::histogram(const std::vector<double>& bounds, const std::vector<uint64_t>& cumulative,
                                          double sum, uint64_t count, const PrometheusLabels& labels) {
  // Pairs only as many bounds and counts as the shorter vector holds. With bounds {0.1, 1},
  // cumulative {2, 5} and count 7, this writes le="0.1" 2 and le="1" 5, then le="+Inf" 7 below.
  for (size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
    std::string le = prometheusNumber(bounds[i]);
    PrometheusLabels withLe = labels;
    withLe.emplace_back("le", le);
    sample(static_cast<double>(cumulative[i]), withLe, "_bucket");
  }
  PrometheusLabels inf = labels;
  inf.emplace_back("le", "+Inf");
  sample(static_cast<double>(count), inf, "_bucket");
  sample(sum, labels, "_sum");
  sample(static_cast<double>(count), labels, "_count");
  return *this;
}

}  // namespace ostrel::base

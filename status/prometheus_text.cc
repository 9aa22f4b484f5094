/*
 * Turns the text of a metrics answer into a flat list of samples and adds up series from it. The
 * text is cut into lines, and each line is read left to right with one position that the label and
 * quoted-value readers move forward as they consume characters. A failure at any depth comes back
 * as nullopt and gives up the whole text, so a caller gets every sample or none.
 */
#include "status/prometheus_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace status {
namespace {

// A digit is allowed anywhere but first. The casts are needed because isalpha and isdigit are
// undefined for negative values, which a plain char above 127 can have.
bool name_char(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// The quoted label value at `text[pos]` (after its opening quote), unescaped; advances `pos`
// past the closing quote.
std::optional<std::string> quoted(std::string_view text, std::size_t& pos) {
  std::string value;
  while (pos < text.size() && text[pos] != '"') {
    char c = text[pos++];
    // The escaped character is consumed here, so the loop condition never takes an escaped quote
    // for the closing one. Apart from n, it stands for itself.
    if (c == '\\') {
      if (pos >= text.size()) return std::nullopt;
      c = text[pos++];
      if (c == 'n') c = '\n';
    }
    value.push_back(c);
  }
  if (pos >= text.size()) return std::nullopt;
  ++pos;
  return value;
}

// Needs `pos` on the opening brace and leaves it after the closing one. A label given twice keeps
// its last value.
std::optional<LabelSet> labels(std::string_view text, std::size_t& pos) {
  LabelSet set;
  ++pos;  // '{'
  while (pos < text.size() && text[pos] != '}') {
    const std::size_t start = pos;
    while (pos < text.size() && name_char(text[pos], pos == start)) ++pos;
    if (pos == start || pos + 1 >= text.size() || text[pos] != '=' || text[pos + 1] != '"') {
      return std::nullopt;
    }
    const std::string name(text.substr(start, pos - start));
    pos += 2;
    auto value = quoted(text, pos);
    if (!value) return std::nullopt;
    set[name] = std::move(*value);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (pos >= text.size()) return std::nullopt;
  ++pos;  // '}'
  return set;
}

// The whole text must be a number: "12x" is refused. from_chars takes no leading plus, so +Inf
// needs its own case.
std::optional<double> number(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Sample> sample(std::string_view line) {
  Sample s;
  std::size_t pos = 0;
  while (pos < line.size() && name_char(line[pos], pos == 0)) ++pos;
  if (pos == 0) return std::nullopt;
  s.name = std::string(line.substr(0, pos));
  if (pos < line.size() && line[pos] == '{') {
    auto set = labels(line, pos);
    if (!set) return std::nullopt;
    s.labels = std::move(*set);
  }
  if (pos >= line.size() || line[pos] != ' ') return std::nullopt;
  std::string_view rest = line.substr(pos + 1);
  const std::size_t blank = rest.find(' ');
  const auto value = number(rest.substr(0, blank));
  if (!value) return std::nullopt;
  // The timestamp is checked but not kept.
  if (blank != std::string_view::npos) {  // a timestamp, in milliseconds, may follow
    const std::string_view stamp = rest.substr(blank + 1);
    long long ms = 0;
    const auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
    if (error != std::errc() || end != stamp.data() + stamp.size()) return std::nullopt;
  }
  s.value = *value;
  return s;
}

}  // namespace

// An empty `having` matches every series of the name. One NaN makes the total NaN.
double Samples::sum(std::string_view name, const LabelSet& having) const {
  double total = 0;
  for (const Sample& s : all) {
    if (s.name != name) continue;
    const bool match = std::all_of(having.begin(), having.end(), [&](const auto& pair) {
      const auto found = s.labels.find(pair.first);
      return found != s.labels.end() && found->second == pair.second;
    });
    if (match) total += s.value;
  }
  return total;
}

bool Samples::has(std::string_view name) const {
  return std::any_of(all.begin(), all.end(), [&](const Sample& s) { return s.name == name; });
}

std::optional<Samples> parse_prometheus_text(std::string_view text) {
  Samples samples;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto s = sample(line);
    if (!s) return std::nullopt;
    samples.all.push_back(std::move(*s));
  }
  return samples;
}

}  // namespace status

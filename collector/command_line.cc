/*
 * Turns the program's arguments into settings, or into the text and exit status to end with.
 * parse_command_line runs a Parser over the words; it finds each option in the kOptions table, by
 * long name, prefix or letter, and apply stores its value. Mistakes at any depth are thrown as
 * UsageError and caught in one place, which makes them a usage message with status 2. The port
 * setting passed in is parsed only when no port option was given.
 */
#include "collector/command_line.h"

#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace collector {
namespace {

constexpr const char* kProgram = "flowtap";
constexpr const char* kUsage =
    "usage: flowtap [-h] [--host HOST] [--port PORT] [--file OUTPUT_FILE] [--debug]\n"
    "               [--drain-seconds DRAIN_SECONDS] [--quiet]\n"
    "               [--stats-seconds STATS_SECONDS] [--check-config]";
constexpr const char* kHelp =
    "\n\nA sample netflow collector.\n\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --host HOST           collector listening address (default ::, IPv6 and IPv4;\n"
    "                        an IPv4 address listens on IPv4 only)\n"
    "  --port PORT, -p PORT  collector listener port\n"
    "  --file OUTPUT_FILE, -o OUTPUT_FILE\n"
    "                        collector export multiline JSON file\n"
    "  --debug, -D           Enable debug output\n"
    "  --drain-seconds DRAIN_SECONDS\n"
    "                        seconds to store what was received after a stop signal\n"
    "                        (default 10; a second signal stops at once)\n"
    "  --quiet, -q           no statement line per stored flow\n"
    "  --stats-seconds STATS_SECONDS\n"
    "                        seconds between stats lines (default 60; 0: none)\n"
    "  --check-config        check config.ini and these options, print the settings in\n"
    "                        effect and exit (0: good, 1: problems, one line each)\n";

enum class Opt { kHelp, kHost, kPort, kFile, kDebug, kDrain, kQuiet, kStats, kCheck };

struct OptionSpec {
  Opt id;
  const char* long_name;
  char short_name;  // 0: none
  bool takes_value;
  const char* display;  // how errors name the option
};

// Both lookups, the check for a value and the error texts work from this table. A new row also
// needs its case in Parser::apply: without one, a flag would set debug and an option with a value
// would be accepted and ignored.
constexpr std::array<OptionSpec, 9> kOptions = {{
    {Opt::kHelp, "--help", 'h', false, "-h/--help"},
    {Opt::kHost, "--host", 0, true, "--host"},
    {Opt::kPort, "--port", 'p', true, "--port/-p"},
    {Opt::kFile, "--file", 'o', true, "--file/-o"},
    {Opt::kDebug, "--debug", 'D', false, "--debug/-D"},
    {Opt::kDrain, "--drain-seconds", 0, true, "--drain-seconds"},
    {Opt::kQuiet, "--quiet", 'q', false, "--quiet/-q"},
    {Opt::kStats, "--stats-seconds", 0, true, "--stats-seconds"},
    {Opt::kCheck, "--check-config", 0, false, "--check-config"},
}};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True for "-5", false for "-", "-5x" and "-1.5": only digits may follow the minus.
bool looks_like_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A word that can be an option's value: anything but another option.
bool is_value_word(const std::string& s) {
  // Lets "--port -5" take -5 as its value, so that the value is judged and not the option reported
  // as lacking one. An empty word and a lone "-" are values too.
  return s.empty() || s[0] != '-' || s == "-" || looks_like_negative_number(s);
}

// A long option by its full name or by a prefix that fits one option alone.
const OptionSpec& find_long(const std::string& name) {
  const OptionSpec* match = nullptr;
  int matches = 0;
  std::string candidates;
  for (const auto& o : kOptions) {
    const std::string full = o.long_name;
    // A full name wins at once, even if it were also the start of a longer one. Otherwise "--de"
    // finds --debug, while "--d" fits --debug and --drain-seconds and is refused with both named.
    if (full == name) return o;
    if (full.compare(0, name.size(), name) == 0) {
      candidates += (matches++ == 0 ? "" : ", ") + full;
      match = &o;
    }
  }
  if (matches == 0) throw UsageError("unrecognized arguments: " + name);
  if (matches > 1) throw UsageError("ambiguous option: " + name + " could match " + candidates);
  return *match;
}

const OptionSpec* find_short(char c) {
  for (const auto& o : kOptions) {
    if (o.short_name == c) return &o;
  }
  return nullptr;
}

std::int64_t port_value(const std::string& text) {
  // Only text that is no integer is refused here; no range is applied, so 70000 comes back as it
  // is.
  const auto value = parse_integer(text);
  if (!value) throw UsageError("argument --port/-p: invalid int value: '" + text + "'");
  return *value;
}

// A number of seconds, not negative: digits with an optional fraction, blanks around.
double seconds_value(const std::string& text, const char* option) {
  std::size_t used = 0;
  // Stays -1 when stod throws, and this is what refuses a text of blanks only: the loop below
  // moves `used` to its end, so the length checks alone would pass it.
  double value = -1;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
  // Written as !(value >= 0) so that NaN, which stod accepts as "nan", is refused too; infinity
  // fails the upper limit. Anything left after the number and its trailing blanks, as in "5s",
  // makes `used` differ from the size.
  if (used == 0 || used != text.size() || !(value >= 0) || value > 1e6) {
    throw UsageError(std::string("argument ") + option + ": invalid seconds value: '" + text + "'");
  }
  return value;
}

// Walks the words once. i_ is shared by run and apply, since an option whose value is the next
// word must move the walk past that word.
class Parser {
 public:
  // `args` must outlive the parser (it lives for one parse call).
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // Returns true when the help was asked for.
  bool run(CommandLine& out, std::optional<std::string>& port_text) {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& word = args_[i_];
      // The sizes keep "--" and "-" out of the option branches. Like "-5" or a plain word standing
      // alone, they end as unrecognized, because there are no positional arguments.
      if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
        // Splits at the first "=" only: "--file=a=b" gives the value "a=b". "--host=" gives an
        // empty value, which differs from no value and so does not take the next word.
        const std::size_t eq = word.find('=');
        const OptionSpec& o = find_long(word.substr(0, eq));
        std::optional<std::string> inline_value;
        if (eq != std::string::npos) inline_value = word.substr(eq + 1);
        if (apply(o, inline_value, out, port_text)) return true;
      } else if (word.size() > 1 && word[0] == '-' && word != "--" &&
                 !looks_like_negative_number(word)) {
        if (short_cluster(word, out, port_text)) return true;
      } else {
        throw UsageError("unrecognized arguments: " + word);
      }
    }
    return false;
  }

 private:
  // Reads letters until one takes a value; the rest of the word is then that value. "-Dp9995" sets
  // debug and port 9995, and "-Dp" takes the port from the next word.
  bool short_cluster(const std::string& word, CommandLine& out,
                     std::optional<std::string>& port_text) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      const OptionSpec* o = find_short(word[k]);
      if (o == nullptr) throw UsageError("unrecognized arguments: " + word);
      if (o->takes_value) {
        std::optional<std::string> rest;
        if (k + 1 < word.size()) rest = word.substr(k + 1);
        return apply(*o, rest, out, port_text);
      }
      if (apply(*o, std::nullopt, out, port_text)) return true;
    }
    return false;
  }

  // Stores one option and returns true only for help, which stops the walk: mistakes in later
  // words are then not reported, while those in earlier words have already been thrown.
  bool apply(const OptionSpec& o, std::optional<std::string> value, CommandLine& out,
             std::optional<std::string>& port_text) {
    if (!o.takes_value) {
      if (value) {
        throw UsageError(std::string("argument ") + o.display + ": ignored explicit argument '" +
                         *value + "'");
      }
      if (o.id == Opt::kHelp) return true;
      if (o.id == Opt::kCheck) {
        out.check_config = true;
      } else {
        (o.id == Opt::kQuiet ? out.quiet : out.debug) = true;
      }
      return false;
    }
    if (!value) {
      // The next word is checked before i_ moves, so "--host --debug" is an error about --host and
      // does not take --debug as an address.
      if (i_ + 1 >= args_.size() || !is_value_word(args_[i_ + 1])) {
        throw UsageError(std::string("argument ") + o.display + ": expected one argument");
      }
      value = args_[++i_];
    }
    switch (o.id) {
      case Opt::kHost:
        out.host = *value;
        break;
      case Opt::kPort:
        // Its presence tells parse_command_line to leave the port setting alone. When an option is
        // repeated, the last value stands.
        port_text = *value;
        out.port = port_value(*value);
        break;
      case Opt::kFile:
        out.output_file = *value;
        break;
      case Opt::kDrain:
        out.drain_seconds = seconds_value(*value, o.display);
        break;
      case Opt::kStats:
        out.stats_seconds = seconds_value(*value, o.display);
        break;
      default:
        break;
    }
    return false;
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
};

}  // namespace

// Accepts blanks around the number and one sign before the digits; a sign alone, "+-5" or "1.5"
// gives nullopt. A number too large is held at the limit instead of being refused.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  if (b == e) return std::nullopt;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = b; i < e; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    const int digit = text[i] - '0';
    // Compared before multiplying, since signed overflow is undefined. At 922337203685477580 a
    // next digit 7 still fits exactly, while 8 gives kMax. Once there the value stays, but the
    // loop goes on, so a later non-digit is still refused.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  // Negating cannot overflow, because the value is at most kMax.
  return negative ? -value : value;
}

CommandLineResult parse_command_line(const std::vector<std::string>& args,
                                     const std::string& port_setting) {
  CommandLineResult result;
  try {
    std::optional<std::string> port_text;
    if (Parser(args).run(result.options, port_text)) {
      result.stdout_text = std::string(kUsage) + kHelp;
      result.exit_status = 0;
      return result;
    }
    // Reached only without help, so a bad setting does not keep the help from being shown. The
    // setting goes through the same check as the option, and its error names --port/-p too.
    if (!port_text) result.options.port = port_value(port_setting);
  } catch (const UsageError& e) {
    result.stderr_text = std::string(kUsage) + "\n" + kProgram + ": error: " + e.what() + "\n";
    result.exit_status = 2;
  }
  return result;
}

}  // namespace collector

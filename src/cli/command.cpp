#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>
#include <set>
#include <stdexcept>

#include "cli/signals.h"
#include "core/alloc.h"
#include "core/error.h"
#include "core/text.h"

namespace zorv::cli {

namespace {

constexpr std::size_t kMinNamePadding = 11;

std::string trimRightSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// One CSV record as the flag library reads string-slice values: commas
// separate items, double quotes protect commas ("" inside quotes is a quote).
std::vector<std::string> splitCsv(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && cur.empty()) {
      quoted = true;
    } else if (c == ',') {
      items.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  items.push_back(std::move(cur));
  return items;
}

std::string csvJoin(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    const std::string& s = items[i];
    if (s.find_first_of(",\"\r\n") != std::string::npos || (!s.empty() && (s.front() == ' ' || s.front() == '\t'))) {
      out += '"';
      for (char c : s) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += s;
    }
  }
  return out;
}

// strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b/0 prefixes, underscores
// only with a prefix. Returns the error reason on failure.
std::variant<std::int64_t, std::string> parseInt(std::string_view s) {
  const std::string syntax = fmt::format("strconv.ParseInt: parsing {}: invalid syntax", quote(s));
  const std::string range = fmt::format("strconv.ParseInt: parsing {}: value out of range", quote(s));
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (body.size() > 1 && body[0] == '0') {
    char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, body.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, body.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, body.remove_prefix(2), prefixed = true;
    else base = 8, body.remove_prefix(1), prefixed = true;
  }
  std::string digits;
  for (char c : body) {
    if (c == '_' && prefixed) continue;
    digits += c;
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return syntax;
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) return syntax;
  if (ec == std::errc::result_out_of_range) return range;
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (mag > limit) return range;
  if (negative) return mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// "-t, --timeout" or "--timeout", as the flag library names a flag in errors.
std::string flagDisplayName(const Flag& f) {
  if (f.shortName()) return fmt::format("-{}, --{}", f.shortName(), f.name());
  return "--" + f.name();
}

// Converts one value given on the command line; throws the library's
// "invalid argument" failure.
FlagValue convertValue(const Flag& f, const std::string& value) {
  auto fail = [&](const std::string& reason) -> Error {
    return errorf("invalid argument {} for {} flag: {}", quote(value), quote(flagDisplayName(f)), reason);
  };
  switch (f.type()) {
    case FlagType::kBool: {
      auto b = parseBoolWord(value);
      if (!b) throw fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", quote(value)));
      return *b;
    }
    case FlagType::kInt:
    case FlagType::kInt64: {
      auto r = parseInt(value);
      if (auto* reason = std::get_if<std::string>(&r)) throw fail(*reason);
      return std::get<std::int64_t>(r);
    }
    case FlagType::kDuration:
      try {
        return parseDuration(value);
      } catch (const std::exception& e) {
        throw fail(e.what());
      }
    case FlagType::kString:
      return value;
    case FlagType::kStringSlice:
      return splitCsv(value);
    case FlagType::kStringArray:
      return std::vector<std::string>{value};
  }
  return value;
}

}  // namespace

std::optional<bool> parseBoolWord(std::string_view s) {
  static const std::set<std::string_view> kYes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kNo = {"0", "f", "F", "FALSE", "false", "False"};
  if (kYes.count(s)) return true;
  if (kNo.count(s)) return false;
  return std::nullopt;
}

std::optional<std::size_t> Command::firstWord(const std::vector<std::string>& args) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return std::nullopt;
    if (startsWith(s, "--")) {
      if (s.find('=') == std::string::npos) {
        const Flag* f = lookupFlag(std::string_view(s).substr(2));
        if (!f || !f->isBool()) ++i;
      }
      continue;
    }
    if (s.size() == 2 && s[0] == '-' && s[1] != '=') {
      const Flag* f = lookupShort(s[1]);
      if (!f || !f->isBool()) ++i;
      continue;
    }
    if (s.empty() || s[0] == '-') continue;
    return i;
  }
  return std::nullopt;
}

namespace {

struct Occurrence {
  const Flag* flag;
  std::string value;
};

struct Tokens {
  std::vector<Occurrence> flags;
  std::vector<std::string> positional;
  int args_len_at_dash = -1;
};

// Splits args into flag occurrences and positional arguments in the flag
// library's way, failing on the first bad token with its wording.
Tokens tokenize(const Command& c, const std::vector<std::string>& args) {
  Tokens t;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      t.args_len_at_dash = static_cast<int>(t.positional.size());
      t.positional.insert(t.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s.size() < 2 || s[0] != '-') {
      t.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') throw errorf("bad flag syntax: {}", s);
      auto eq = body.find('=');
      std::string name(body.substr(0, eq));
      const Flag* f = c.lookupFlag(name);
      if (!f) throw errorf("unknown flag: --{}", name);
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (f->isBool()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        throw errorf("flag needs an argument: {}", s);
      }
      convertValue(*f, value);
      t.flags.push_back({f, std::move(value)});
      continue;
    }
    std::string_view shorthands = std::string_view(s).substr(1);
    for (std::size_t j = 0; j < shorthands.size(); ++j) {
      char ch = shorthands[j];
      const Flag* f = c.lookupShort(ch);
      if (!f) throw errorf("unknown shorthand flag: '{}' in -{}", ch, shorthands);
      std::string value;
      std::string_view rest = shorthands.substr(j + 1);
      if (f->isBool()) {
        if (!rest.empty() && rest[0] == '=') {
          value = std::string(rest.substr(1));
          j = shorthands.size();
        } else {
          value = "true";
        }
      } else {
        if (!rest.empty() && rest[0] == '=') {
          value = std::string(rest.substr(1));
        } else if (!rest.empty()) {
          value = std::string(rest);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          throw errorf("flag needs an argument: '{}' in -{}", ch, shorthands);
        }
        j = shorthands.size();
      }
      convertValue(*f, value);
      t.flags.push_back({f, std::move(value)});
    }
  }
  return t;
}

// Each flag's value from the checked occurrences: the last one wins, except
// that slice and array flags collect every occurrence; a flag not given keeps
// its default.
FlagValues bindFlags(const Command& c, const Tokens& t, std::vector<std::string>& positional_before_dash) {
  std::size_t before_dash = t.args_len_at_dash < 0 ? t.positional.size() : static_cast<std::size_t>(t.args_len_at_dash);
  positional_before_dash.assign(t.positional.begin(), t.positional.begin() + static_cast<std::ptrdiff_t>(before_dash));
  FlagValues values;
  for (const Flag* f : c.mergedFlags()) {
    std::vector<std::string> items;
    const std::string* last = nullptr;
    for (const auto& o : t.flags) {
      if (o.flag != f) continue;
      last = &o.value;
      if (f->type() == FlagType::kStringSlice) {
        auto part = splitCsv(o.value);
        items.insert(items.end(), part.begin(), part.end());
      } else if (f->type() == FlagType::kStringArray) {
        items.push_back(o.value);
      }
    }
    if (!last) {
      values.set(f->name(), f->defaultValue(), false);
    } else if (f->type() == FlagType::kStringSlice || f->type() == FlagType::kStringArray) {
      values.set(f->name(), std::move(items), true);
    } else {
      values.set(f->name(), convertValue(*f, *last), true);
    }
  }
  return values;
}

}  // namespace

// --- flags ------------------------------------------------------------------

std::string_view flagTypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool: return "bool";
    case FlagType::kString: return "string";
    case FlagType::kInt: return "int";
    case FlagType::kInt64: return "int64";
    case FlagType::kDuration: return "duration";
    case FlagType::kStringSlice: return "stringSlice";
    case FlagType::kStringArray: return "stringArray";
  }
  return "string";
}

Flag::Flag(std::string name, FlagType type, FlagValue default_value, std::string usage)
    : name_(std::move(name)), type_(type), default_(std::move(default_value)), usage_(std::move(usage)) {}

Flag& Flag::shorthand(char c) {
  shorthand_ = c;
  return *this;
}
Flag& Flag::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Flag& Flag::required(bool on) {
  required_ = on;
  return *this;
}

std::string Flag::defaultText() const {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::chrono::nanoseconds d) const { return formatDuration(d); }
    std::string operator()(const std::vector<std::string>& v) const { return "[" + csvJoin(v) + "]"; }
  };
  return std::visit(Visitor{}, default_);
}

Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
  if (find(flag->name())) throw std::logic_error("flag redefined: " + flag->name());
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::addBool(std::string name, bool def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kBool, def, std::move(usage)));
}
Flag& FlagSet::addString(std::string name, std::string def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kString, std::move(def), std::move(usage)));
}
Flag& FlagSet::addInt(std::string name, std::int64_t def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kInt, def, std::move(usage)));
}
Flag& FlagSet::addInt64(std::string name, std::int64_t def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kInt64, def, std::move(usage)));
}
Flag& FlagSet::addDuration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kDuration, def, std::move(usage)));
}
Flag& FlagSet::addStringSlice(std::string name, std::vector<std::string> def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kStringSlice, std::move(def), std::move(usage)));
}
Flag& FlagSet::addStringArray(std::string name, std::vector<std::string> def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), FlagType::kStringArray, std::move(def), std::move(usage)));
}

const Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::findShort(char c) const {
  if (!c) return nullptr;
  for (const auto& f : flags_) {
    if (f->shortName() == c) return f.get();
  }
  return nullptr;
}

void FlagValues::set(const std::string& name, FlagValue value, bool changed) {
  values_[name] = Entry{std::move(value), changed};
}

const FlagValues::Entry& FlagValues::entry(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw std::logic_error("flag accessed but not defined: " + std::string(name));
  return it->second;
}

namespace {
template <typename T>
const T& typed(const FlagValue& v, std::string_view name) {
  const T* p = std::get_if<T>(&v);
  if (!p) throw std::logic_error("flag accessed with the wrong type: " + std::string(name));
  return *p;
}
}  // namespace

bool FlagValues::getBool(std::string_view name) const { return typed<bool>(entry(name).value, name); }
const std::string& FlagValues::getString(std::string_view name) const {
  return typed<std::string>(entry(name).value, name);
}
std::int64_t FlagValues::getInt(std::string_view name) const { return typed<std::int64_t>(entry(name).value, name); }
std::chrono::nanoseconds FlagValues::getDuration(std::string_view name) const {
  return typed<std::chrono::nanoseconds>(entry(name).value, name);
}
const std::vector<std::string>& FlagValues::getStrings(std::string_view name) const {
  return typed<std::vector<std::string>>(entry(name).value, name);
}
bool FlagValues::changed(std::string_view name) const { return entry(name).changed; }

std::vector<std::string> CommandContext::argsAfterDash() const {
  if (args_len_at_dash < 0) return {};
  return std::vector<std::string>(args.begin() + args_len_at_dash, args.end());
}

// --- argument rules ----------------------------------------------------------

ArgsRule noArgs() {
  return [](const Command& c, const std::vector<std::string>& args) {
    if (!args.empty()) throw errorf("unknown command {} for {}", quote(args[0]), quote(c.commandPath()));
  };
}

ArgsRule arbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) {};
}

ArgsRule exactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) != n) throw errorf("accepts {} arg(s), received {}", n, args.size());
  };
}

ArgsRule minimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) < n)
      throw errorf("requires at least {} arg(s), only received {}", n, args.size());
  };
}

ArgsRule maximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) > n) throw errorf("accepts at most {} arg(s), received {}", n, args.size());
  };
}

ArgsRule rangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) throw errorf("accepts between {} and {} arg(s), received {}", min, max, n);
  };
}

// --- command ----------------------------------------------------------------

Command::Command(std::string use, std::string short_help) : use_(std::move(use)), short_(std::move(short_help)) {}

Command& Command::setLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::setExample(std::string text) {
  example_ = std::move(text);
  return *this;
}
Command& Command::setAliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}
Command& Command::setHidden(bool on) {
  hidden_ = on;
  return *this;
}
Command& Command::setArgs(ArgsRule rule) {
  args_rule_ = std::move(rule);
  return *this;
}
Command& Command::setRun(RunFunc run) {
  run_ = std::move(run);
  return *this;
}
Command& Command::setVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}
Command& Command::setDisableFlagParsing(bool on) {
  disable_flag_parsing_ = on;
  return *this;
}
Command& Command::setCatchesSignals(bool on) {
  catches_signals_ = on;
  return *this;
}
Command& Command::setDaemon(bool on) {
  daemon_ = on;
  return *this;
}

Command& Command::add(std::unique_ptr<Command> child) {
  if (findChild(child->name())) throw std::logic_error("command added twice: " + child->name());
  child->parent_ = this;
  // The completion request commands do not widen the listing: the library
  // adds them only while it answers a completion request.
  if (!startsWith(child->name(), "__")) max_child_name_len_ = std::max(max_child_name_len_, child->name().size());
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::name() const {
  auto end = use_.find(' ');
  return use_.substr(0, end);
}

const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::commandPath() const {
  if (!parent_) return name();
  return parent_->commandPath() + " " + name();
}

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use_ : use_;
  if (line.find("[flags]") == std::string::npos) {
    for (const Flag* f : mergedFlags()) {
      if (!f->isHidden()) {
        line += " [flags]";
        break;
      }
    }
  }
  return line;
}

std::vector<const Command*> Command::commands() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

bool Command::isAvailable() const {
  if (hidden_) return false;
  if (name() == "help") return true;
  return runnable() || hasAvailableSubcommands();
}

bool Command::hasAvailableSubcommands() const {
  for (const auto& c : children_) {
    if (c->isAvailable()) return true;
  }
  return false;
}

const Command* Command::findChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->name() == word) return c.get();
    for (const auto& a : c->aliases_) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

namespace {

void sortByName(std::vector<const Flag*>& flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
}

// Adds the flags of set whose names are not yet present.
void addNew(std::vector<const Flag*>& out, const FlagSet& set) {
  for (const auto& f : set.all()) {
    bool present = std::any_of(out.begin(), out.end(), [&](const Flag* g) { return g->name() == f->name(); });
    if (!present) out.push_back(f.get());
  }
}

bool shortTaken(const std::vector<const Flag*>& flags, char c) {
  return std::any_of(flags.begin(), flags.end(), [&](const Flag* f) { return f->shortName() == c; });
}

}  // namespace

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> own;
  addNew(own, flags_);
  addNew(own, persistent_flags_);
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) addNew(out, p->persistent_flags_);
  std::erase_if(out, [&](const Flag* f) {
    return std::any_of(own.begin(), own.end(), [&](const Flag* g) { return g->name() == f->name(); });
  });
  sortByName(out);
  return out;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  addNew(out, flags_);
  addNew(out, persistent_flags_);
  std::vector<const Flag*> all = out;
  for (const Command* p = parent_; p; p = p->parent_) addNew(all, p->persistent_flags_);
  // The library's own flags are made on demand so that a command's own "-h"
  // or "-v" keeps its shorthand.
  bool has_help = std::any_of(out.begin(), out.end(), [](const Flag* f) { return f->name() == "help"; });
  if (!has_help) {
    if (!help_flag_) {
      help_flag_ = std::make_unique<Flag>("help", FlagType::kBool, false, "help for " + name());
      if (!shortTaken(all, 'h')) help_flag_->shorthand('h');
    }
    out.push_back(help_flag_.get());
  }
  bool has_version = std::any_of(out.begin(), out.end(), [](const Flag* f) { return f->name() == "version"; });
  if (!parent_ && !version_.empty() && !has_version) {
    if (!version_flag_) {
      version_flag_ = std::make_unique<Flag>("version", FlagType::kBool, false, "version for " + name());
      if (!shortTaken(all, 'v')) version_flag_->shorthand('v');
    }
    out.push_back(version_flag_.get());
  }
  sortByName(out);
  return out;
}

std::vector<const Flag*> Command::mergedFlags() const {
  std::vector<const Flag*> out = localFlags();
  for (const Flag* f : inheritedFlags()) out.push_back(f);
  sortByName(out);
  return out;
}

const Flag* Command::lookupFlag(std::string_view name) const {
  for (const Flag* f : mergedFlags()) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

const Flag* Command::lookupShort(char c) const {
  for (const Flag* f : mergedFlags()) {
    if (f->shortName() == c) return f;
  }
  return nullptr;
}

// --- help -------------------------------------------------------------------

namespace {

// The flag library's usage table: names, the value placeholder, the help
// text and a non-zero default, aligned on the longest name column.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->isHidden()) continue;
    std::string line = f->shortName() ? fmt::format("  -{}, --{}", f->shortName(), f->name())
                                       : fmt::format("      --{}", f->name());
    std::string varname;
    switch (f->type()) {
      case FlagType::kBool: break;
      case FlagType::kInt64: varname = "int"; break;
      case FlagType::kStringSlice: varname = "strings"; break;
      default: varname = std::string(flagTypeName(f->type()));
    }
    if (!varname.empty()) line += " " + varname;
    maxlen = std::max(maxlen, line.size());
    std::string usage = f->usage();
    std::string def = f->defaultText();
    bool zero = def.empty() || def == "false" || def == "0" || def == "0s" || def == "[]";
    if (!zero) usage += f->type() == FlagType::kString ? " (default " + quote(def) + ")" : " (default " + def + ")";
    lines.emplace_back(std::move(line), std::move(usage));
  }
  // The usage column starts three blanks after the longest names; continued
  // usage lines are indented to it.
  std::string out;
  for (const auto& [names, usage] : lines) {
    out += names + std::string(maxlen + 3 - names.size(), ' ');
    std::string indented;
    for (char c : usage) {
      indented += c;
      if (c == '\n') indented += std::string(maxlen + 3, ' ');
    }
    out += indented + "\n";
  }
  return out;
}

}  // namespace

std::string Command::usageText() const {
  std::string out = "Usage:";
  if (runnable()) out += "\n  " + useLine();
  bool subs = hasAvailableSubcommands();
  if (subs) out += "\n  " + commandPath() + " [command]";
  if (!aliases_.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (const auto& a : aliases_) out += ", " + a;
  }
  if (!example_.empty()) out += "\n\nExamples:\n" + trimRightSpace(example_);
  if (subs) {
    out += "\n\nAvailable Commands:";
    std::size_t pad = std::max(kMinNamePadding, max_child_name_len_);
    for (const Command* c : commands()) {
      if (!c->isAvailable()) continue;
      std::string n = c->name();
      out += "\n  " + n + std::string(pad - std::min(pad, n.size()), ' ') + " " + c->shortHelp();
    }
  }
  std::string local = trimRightSpace(flagUsages(localFlags()));
  if (!local.empty()) out += "\n\nFlags:\n" + local;
  std::string inherited = trimRightSpace(flagUsages(inheritedFlags()));
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + inherited;
  if (subs) out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::helpText() const {
  std::string out;
  std::string desc = trimRightSpace(long_.empty() ? short_ : long_);
  if (!desc.empty()) out += desc + "\n\n";
  if (runnable() || !children_.empty()) out += usageText();
  return out;
}

// --- execution --------------------------------------------------------------

std::pair<const Command*, std::vector<std::string>> Command::find(const std::vector<std::string>& args) const {
  const Command* cmd = this;
  std::vector<std::string> rest = args;
  while (!cmd->children_.empty()) {
    auto idx = cmd->firstWord(rest);
    if (!idx) break;
    const Command* next = cmd->findChild(rest[*idx]);
    if (!next) break;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*idx));
    cmd = next;
  }
  // A word that names no subcommand is a typo, not a request for help: the
  // root and every group without an action of its own refuse it.
  if (!cmd->args_rule_ && !cmd->children_.empty() && (!cmd->parent_ || !cmd->runnable())) {
    if (auto idx = cmd->firstWord(rest))
      throw errorf("unknown command {} for {}", quote(rest[*idx]), quote(cmd->commandPath()));
  }
  return {cmd, std::move(rest)};
}

void Command::execute(const std::vector<std::string>& args, const IO& io, std::optional<GlobalOptions>& globals,
                      const Context& ctx) const {
  auto [cmd, rest] = find(args);
  cmd->runFound(rest, io, globals, ctx);
}

void Command::runFound(const std::vector<std::string>& args, const IO& io, std::optional<GlobalOptions>& globals,
                        const Context& root_ctx) const {
  FlagValues values;
  std::vector<std::string> positional;
  int args_len_at_dash = -1;
  if (disable_flag_parsing_) {
    positional = args;
    for (const Flag* f : mergedFlags()) values.set(f->name(), f->defaultValue(), false);
  } else {
    Tokens tokens = tokenize(*this, args);
    values = bindFlags(*this, tokens, positional);
    if (tokens.args_len_at_dash >= 0) {
      args_len_at_dash = static_cast<int>(positional.size());
      positional.insert(positional.end(), tokens.positional.begin() + tokens.args_len_at_dash, tokens.positional.end());
    }
  }

  GlobalOptions g;
  if (values.has(kLogLevelFlag)) g.log_level = values.getString(kLogLevelFlag);
  if (values.has(kLogFormatFlag)) g.log_format = values.getString(kLogFormatFlag);
  if (values.has(kJSONFlag)) g.json = values.getBool(kJSONFlag);
  globals = g;

  if (values.has("help") && values.getBool("help")) {
    io.out << helpText();
    return;
  }
  if (!parent_ && !version_.empty() && values.has("version") && values.getBool("version")) {
    io.out << name() << " version " << version_ << "\n";
    return;
  }
  if (!runnable()) {
    io.out << helpText();
    return;
  }
  if (args_rule_) args_rule_(*this, positional);

  std::vector<std::string> missing;
  for (const Flag* f : mergedFlags()) {
    if (f->isRequired() && !values.changed(f->name())) missing.push_back(quote(f->name()));
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    throw errorf("required flag(s) {} not set", list);
  }

  if (daemon_) tuneDaemonAllocator();
  // Signals are caught only while the command runs, and released when it ends.
  std::optional<SignalContext> signals;
  if (catches_signals_) signals.emplace(root_ctx);
  CommandContext ctx{*this, std::move(positional), args_len_at_dash, std::move(values), g, io.in, io.out, io.err,
                     signals ? signals->context() : root_ctx};
  run_(ctx);
}

}  // namespace zorv::cli

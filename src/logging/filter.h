// The directive filter that decides which events reach the installed sink.
//
// A directive is a comma-separated list of items "target=level", "level" (all
// targets) or "target" (that target at every level). An event passes when
// the most specific item whose target equals the event's target or is a
// "::"-separated ancestor of it admits the event's level; an event that no
// item covers is rejected. Level words: off, error, warn, info, debug, trace
// (ASCII case ignored).
//
// Thread safety: immutable after construction; `enabled` may be called from
// any thread. `enabled` never allocates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace quarn::logging {

// Name of the environment variable that overrides the default filter.
inline constexpr const char* kLogFilterEnvVar = "QUARN_LOG";

class Filter {
 public:
  // Lenient: items that do not parse are skipped. When no item parses the
  // result is the default directive, so a typo never silences errors.
  static Filter parse_lenient(std::string_view directive);
  // Strict: nullopt when any item does not parse or there is none.
  static std::optional<Filter> parse_strict(std::string_view directive);

  bool enabled(Level level, std::string_view target) const noexcept;

  // The most verbose level any item admits; 0 when everything is off.
  int max_level() const noexcept { return max_level_; }

  // The normalised directive text, e.g. "vantrel::sql::quarn=warn".
  std::string to_string() const;

 private:
  struct Item {
    std::string target;  // empty: every target
    int level = 0;       // 0 = off, else the Level value
  };
  static std::optional<Item> parse_item(std::string_view item);
  void add(Item item);

  // Sorted by descending target length, so the first match is the most
  // specific one.
  std::vector<Item> items_;
  int max_level_ = 0;
};

// The directive used when none is given: the filter environment variable
// when it is set and parses, else "vantrel::sql::quarn=warn".
Filter default_log_filter();

inline constexpr std::string_view kDefaultDirective = "vantrel::sql::quarn=warn";

}  // namespace quarn::logging

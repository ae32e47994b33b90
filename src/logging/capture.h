// Test support: collects every event emitted in the process while alive,
// whatever the installed filter says. One capture at a time.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace quarn::logging {

class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<Event> events() const;
  // Events with this message, in emission order.
  std::vector<Event> with_message(std::string_view message) const;
  // Events whose message contains `part`.
  std::vector<Event> containing(std::string_view part) const;
  void clear();

  // Called by dispatch(); internal.
  void record(const Event& event);

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// The value of a field of an event, if present.
std::optional<std::string> field_value(const Event& event, std::string_view name);

}  // namespace quarn::logging

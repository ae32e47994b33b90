#include "logging/log.h"

#include <atomic>

#include "logging/capture.h"

namespace quarn::logging {

namespace {

std::atomic<EventCapture*> g_capture{nullptr};

}  // namespace

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Until the log sink layer lands, only test capture receives events.
bool enabled(Level level, std::string_view target) noexcept {
  return g_capture.load(std::memory_order_relaxed) != nullptr;
}

void dispatch(Event event) {
  if (auto* capture = g_capture.load(std::memory_order_acquire)) capture->record(event);
}

EventCapture::EventCapture() { g_capture.store(this, std::memory_order_release); }

EventCapture::~EventCapture() {
  EventCapture* self = this;
  g_capture.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void EventCapture::record(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> EventCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> EventCapture::with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::vector<Event> EventCapture::containing(std::string_view part) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message.find(part) != std::string::npos) out.push_back(e);
  }
  return out;
}

void EventCapture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::optional<std::string> field_value(const Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

}  // namespace quarn::logging

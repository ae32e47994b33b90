#include "c_abi/error.h"

#include <pthread.h>

#include <cstdint>
#include <new>
#include <optional>

#include "logging/log.h"

namespace quarn::c_abi {

namespace {

// One thread's last error. Empty exactly when kind is kEmpty; the texts are
// stored NUL-free, so c_str() hands them to C whole.
struct LastError {
  static constexpr std::uint8_t kEmpty = 0xFF;

  std::string message;
  std::optional<std::string> sql_state;
  std::optional<std::string> query_id;
  std::int32_t vendor_code = 0;
  std::uint16_t http_status = 0;
  std::uint8_t kind = kEmpty;
  std::uint8_t retryable = 0;
};

// The calling thread's record sits on the heap behind a trivially
// destructible thread-local pointer. A thread's C++ thread_local objects are
// destroyed before the process's exit handlers run, and a call made from an
// exit handler or a global object's destructor on the exiting thread writes
// the record (refused or served) and the caller reads it afterwards: the
// record must outlive that teardown. A pthread key frees it when a thread
// ends (key destructors run after the thread_local objects are gone); the
// thread that calls exit() runs none, so its record stays to the process's
// end, as every record does when no key could be made.
thread_local LastError* t_last_error = nullptr;

void free_record(void* record) noexcept {
  delete static_cast<LastError*>(record);
  t_last_error = nullptr;
}

// The key whose destructor frees a thread's record, or none when
// pthread_key_create failed: a key value that was never made may be another
// library's, whose value a pthread_setspecific would overwrite.
std::optional<pthread_key_t> record_key() noexcept {
  // A trivially destructible static: it registers no exit handler.
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t made{};
    if (pthread_key_create(&made, &free_record) != 0) return std::nullopt;
    return made;
  }();
  return key;
}

// The calling thread's record, made on first use; null only when there was
// no memory for it.
LastError* thread_record() noexcept {
  if (t_last_error != nullptr) return t_last_error;
  auto* made = new (std::nothrow) LastError;
  if (made == nullptr) return nullptr;
  // Without a key the record is never freed: one per thread.
  if (const std::optional<pthread_key_t> key = record_key();
      key && pthread_setspecific(*key, made) != 0) {
    // Not held by the key, it would not be freed at thread end either.
    delete made;
    return nullptr;
  }
  t_last_error = made;
  return made;
}

}  // namespace

QuarnStatus status_of(ErrorKind kind) noexcept { return static_cast<QuarnStatus>(kind) + 1; }

void clear_last_error() noexcept {
  // A thread that never recorded an error has nothing to clear.
  if (t_last_error != nullptr) *t_last_error = LastError{};
}

void set_last_error(const QuarnError& error) noexcept {
  LastError* record = thread_record();
  if (record == nullptr) return;
  try {
    LastError next;
    std::string message = error.message;
    if (error.error_code) {
      if (!message.empty()) message += "; ";
      message += "error_code=";
      message += *error.error_code;
    }
    next.message = message_to_c_string(message);
    if (error.sql_state) next.sql_state = message_to_c_string(*error.sql_state);
    next.vendor_code = error.vendor_code.value_or(0);
    next.http_status = error.http_status.value_or(0);
    next.retryable = error.retryable ? 1 : 0;
    next.kind = static_cast<std::uint8_t>(error.kind);
    if (error.query_id) next.query_id = message_to_c_string(*error.query_id);
    *record = std::move(next);
  } catch (...) {
    // Out of memory while copying texts: keep the kind, drop the texts.
    *record = LastError{};
    record->kind = static_cast<std::uint8_t>(error.kind);
    record->retryable = error.retryable ? 1 : 0;
  }
}

void store_last_error(QuarnError error) noexcept { set_last_error(error); }

QuarnStatus store_last_error_status(QuarnError error) noexcept {
  set_last_error(error);
  return status_of(error.kind);
}

QuarnStatus invalid_argument_status(std::string message) noexcept {
  QuarnError error = QuarnError::invalid_argument();
  error.message = std::move(message);
  return store_last_error_status(std::move(error));
}

std::string message_to_c_string(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\0') c = '?';
  }
  return out;
}

QuarnStatus panic_to_last_error(std::string_view text) noexcept {
  try {
    QUARN_LOG_FIELDS(logging::Level::Error, "c_abi", "panic caught at the quarn C ABI boundary",
                     {logging::field("detail", text)});
  } catch (...) {
  }
  try {
    QuarnError error = QuarnError::internal();
    error.message = "panic in quarn C ABI: ";
    error.message += text;
    return store_last_error_status(std::move(error));
  } catch (...) {
    QuarnError bare = QuarnError::internal();
    set_last_error(bare);
    return QUARN_STATUS_INTERNAL;
  }
}

QuarnStatus panic_to_last_error(const std::exception_ptr& fault) noexcept {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return panic_to_last_error(std::string_view(e.what()));
  } catch (...) {
    return panic_to_last_error(std::string_view("<non-string panic payload>"));
  }
}

}  // namespace quarn::c_abi

using quarn::c_abi::LastError;

extern "C" QUARN_EXPORT int32_t quarn_get_last_error(QuarnErrorInfo* out) {
  // It may be the library's first call, which prepares the library.
  quarn::c_abi::prepare_first_call_quietly();
  if (out == nullptr) return 0;
  const LastError* record = quarn::c_abi::t_last_error;
  if (record == nullptr || record->kind == LastError::kEmpty) return 0;
  const LastError& last = *record;
  out->code = static_cast<int32_t>(last.kind) + 1;
  out->message = last.message.c_str();
  out->sql_state = last.sql_state ? last.sql_state->c_str() : nullptr;
  out->vendor_code = last.vendor_code;
  out->http_status = last.http_status;
  out->retryable = last.retryable;
  out->query_id = last.query_id ? last.query_id->c_str() : nullptr;
  return 1;
}

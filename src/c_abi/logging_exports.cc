// The two logging exports: they choose the process-wide sink if nothing
// chose it yet, and report through their status whether the caller's
// request is the one in effect.
#include <variant>

#include "c_abi/args.h"
#include "c_abi/error.h"
#include "logging/log_sink.h"

namespace quarn::c_abi {
namespace {

// Stores an internal error carrying the given message as the last error and returns its status;
// each case where the sink in effect is not the one requested ends here.
QuarnStatus internal_status(const char* message) {
  QuarnError error = QuarnError::internal();
  error.message = message;
  return store_last_error_status(std::move(error));
}

// Only a Directive level carries filter text; any other kind passes no filter to the sink options.
std::optional<std::string> filter_of(const logging::LogLevelArg& level) {
  if (level.kind == logging::LogLevelArg::Kind::Directive) return level.directive;
  return std::nullopt;
}

}  // namespace
}  // namespace quarn::c_abi

using namespace quarn;
using namespace quarn::c_abi;

extern "C" {

QUARN_EXPORT QuarnStatus quarn_init_logging(const char* level, const char* log_file_path) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    // A Disabled level returns OK before the path is read or any sink is chosen, so a bad path
    // goes unreported then and a later call may still choose the sink.
    const logging::LogLevelArg parsed = logging::parse_log_level_arg(level);
    if (parsed.kind == logging::LogLevelArg::Kind::Disabled) return QUARN_STATUS_OK;
    Result<std::optional<std::string>> path = optional_c_string_arg(log_file_path, "log file path");
    if (!path) return store_last_error_status(std::move(path).error());
    // The request takes effect only if no sink was chosen yet; either way the state returned is
    // the sink in effect, which the branches below compare with this request.
    const logging::LogSinkState state =
        logging::logging_state_once(logging::LogSinkOptions{filter_of(parsed), std::move(*path)});
    // Any file/stderr sink in effect, including one set by an earlier call, is judged by its own
    // file_ok flag.
    if (const auto* file = std::get_if<logging::LogSinkState::FileOrStderr>(&state.value)) {
      if (file->file_ok) return QUARN_STATUS_OK;
      return internal_status(
          "quarn_init_logging: the requested log file could not be opened; quarn logs fell back "
          "to stderr");
    }
    if (std::holds_alternative<logging::LogSinkState::Callback>(state.value)) {
      return internal_status(
          "quarn_init_logging: a callback log sink was already installed by an earlier "
          "quarn_init_logging_callback; this file/stderr request had no effect (first "
          "initializer wins)");
    }
    // Neither quarn sink is in effect, so the branch left is a subscriber installed outside quarn.
    return internal_status(
        "quarn_init_logging: another component had already installed a global diagnostics "
        "subscriber; no quarn subscriber was installed and quarn logs will not flow");
  });
}

QUARN_EXPORT QuarnStatus quarn_init_logging_callback(const char* level, QuarnLogCallback callback,
                                                     void* user_data) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    // A NULL callback is refused before the level is parsed, so it fails even when the level is
    // Disabled.
    if (callback == nullptr) return invalid_argument_status("quarn log callback must not be NULL");
    const logging::LogLevelArg parsed = logging::parse_log_level_arg(level);
    if (parsed.kind == logging::LogLevelArg::Kind::Disabled) return QUARN_STATUS_OK;
    const logging::LogSinkState state = logging::logging_state_once(
        logging::CallbackSinkOptions{filter_of(parsed), callback, user_data});
    if (const auto* installed = std::get_if<logging::LogSinkState::Callback>(&state.value)) {
      // Success needs the same pair: repeating an identical call returns OK, but the same callback
      // with different user_data fails below.
      if (installed->callback == callback && installed->user_data == user_data) {
        return QUARN_STATUS_OK;
      }
      return internal_status(
          "quarn_init_logging_callback: a different callback sink was already installed by an "
          "earlier quarn_init_logging_callback; this callback was NOT installed and will receive "
          "no records (first initializer wins)");
    }
    // A file/stderr sink chosen first leaves this callback uninstalled.
    if (std::holds_alternative<logging::LogSinkState::FileOrStderr>(state.value)) {
      return internal_status(
          "quarn_init_logging_callback: a file/stderr log sink was already installed by an "
          "earlier quarn_init_logging; the callback was NOT installed and will receive no "
          "records (first initializer wins)");
    }
    return internal_status(
        "quarn_init_logging_callback: another component had already installed a global "
        "diagnostics subscriber; the callback was NOT installed and will receive no records");
  });
}

}  // extern "C"

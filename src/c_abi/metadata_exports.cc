// Catalog exports. Each reads its filters from C strings on the calling
// thread, runs one operation of the session's catalog handle as a task on the
// C interface's runtime and hands the result back as an opened result-stream
// handle that owns its stream.
//
// Ordering: the session and out pointers are checked first, then the
// runtime's own refusals (run_blocking), then the filters. A filter failure
// is carried into the task, which ends at once with it, so a call made from a
// runtime thread is refused even when a filter is also bad.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "c_abi/args.h"
#include "c_abi/bridge.h"
#include "c_abi/error.h"
#include "c_abi/handles.h"
#include "metadata/metadata.h"
#include "metadata/validate.h"
#include "util/text.h"

namespace quarn::c_abi {
namespace {

namespace asio = boost::asio;

using metadata::Metadata;
using metadata::OptView;
using Stream = Metadata::Stream;
using Opened = QuarnResultStreamHandle::Opened;

std::unexpected<QuarnError> filter_error(std::string message) {
  QuarnError error = QuarnError::invalid_argument();
  error.message = std::move(message);
  return std::unexpected(std::move(error));
}

// The filter texts are borrowed from the caller, who blocks until the call
// returns; the core operations copy what they keep.
Result<OptView> metadata_text_arg(const char* text, std::string_view name) {
  if (text == nullptr) return OptView{};
  std::string_view bytes(text);
  if (!valid_utf8(bytes)) return filter_error(fmt::format("{} is not valid UTF-8", name));
  return OptView{bytes};
}

// NULL, empty and all-white-space filters are absent ("no filter"); any
// other text is checked and passed on exactly as given, blanks included.
template <Result<std::string_view> (*Validate)(std::string_view)>
Result<OptView> optional_filter(const char* text, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(OptView given, metadata_text_arg(text, name));
  if (!given || util::trim(*given).empty()) return OptView{};
  QUARN_ASSIGN_OR_RETURN(std::string_view checked, Validate(*given));
  return OptView{checked};
}

Result<OptView> metadata_identifier_arg(const char* text, std::string_view name) {
  return optional_filter<&metadata::validate_identifier>(text, name);
}

Result<OptView> metadata_pattern_arg(const char* text, std::string_view name) {
  return optional_filter<&metadata::validate_like_pattern>(text, name);
}

// Unlike the optional filters, an empty or blank text is checked, and fails.
Result<std::string_view> metadata_required_arg(const char* text, std::string_view name) {
  if (text == nullptr) return filter_error(fmt::format("{} must not be null", name));
  QUARN_ASSIGN_OR_RETURN(OptView given, metadata_text_arg(text, name));
  return metadata::validate_identifier(*given);
}

Metadata::OptText owned(OptView text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// One body per export: a failed conversion ends it before the session is
// read; otherwise it runs `call(metadata, filters...)` over a catalog handle
// of its own. The session handle stays valid while the caller blocks.
template <class Filters, class Call>
asio::awaitable<Result<Stream>> c_abi_metadata_op(Result<Filters> filters,
                                                  const QuarnSessionHandle* session, Call call) {
  if (!filters) co_return std::unexpected(std::move(filters).error());
  const Metadata md(session->session);
  asio::awaitable<Result<Stream>> op =
      std::apply([&](auto... f) { return call(md, f...); }, *filters);
  co_return co_await std::move(op);
}

// The opening step shared by every export: the stream paired with its
// schema, as an opened result-stream handle holds them. No batch is read.
asio::awaitable<Result<Opened>> metadata_result_to_stream(asio::awaitable<Result<Stream>> body) {
  Result<Stream> outcome;
  {
    // The body's frame (its catalog handle and session reference) is gone
    // before the stream is handed on.
    asio::awaitable<Result<Stream>> running = std::move(body);
    outcome = co_await std::move(running);
  }
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  std::shared_ptr<arrow::Schema> schema = (*outcome)->schema();
  co_return Opened{std::move(*outcome), std::move(schema)};
}

// The frame of every catalog export. `read` converts the filters in argument
// order into a Result of a tuple; `call` takes the catalog handle and the
// tuple's members and starts the core operation.
template <class Read, class Call>
QuarnStatus metadata_export(QuarnSessionHandle* session, QuarnResultStreamHandle** out, Read read,
                            Call call) noexcept {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (session == nullptr) return invalid_argument_status("metadata: session must not be null");
    if (out == nullptr) return invalid_argument_status("metadata: out must not be null");
    if (!made_here(*session)) return inherited_handle_status("this session handle");
    using Filters = typename std::invoke_result_t<Read&>::value_type;
    Result<Filters> filters = read();
    Blocking<Opened> opened = run_blocking(
        metadata_result_to_stream(c_abi_metadata_op(std::move(filters), session, std::move(call))));
    if (!opened) return opened.error();
    *out = new QuarnResultStreamHandle{std::move(*opened)};
    return QUARN_STATUS_OK;
  });
}

using NoFilters = Result<std::tuple<>>;

}  // namespace
}  // namespace quarn::c_abi

using namespace quarn;
using namespace quarn::c_abi;

extern "C" {

QUARN_EXPORT QuarnStatus quarn_metadata_list_catalogs(QuarnSessionHandle* session,
                                                      QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out, [] { return NoFilters(); },
      [](const Metadata& md) { return md.list_catalogs(); });
}

QUARN_EXPORT QuarnStatus quarn_metadata_list_schemas(QuarnSessionHandle* session,
                                                     const char* catalog,
                                                     const char* schema_pattern,
                                                     QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView>> {
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_identifier_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_pattern_arg(schema_pattern, "schema_pattern"));
        return std::tuple{c, s};
      },
      [](const Metadata& md, OptView c, OptView s) { return md.list_schemas(owned(c), owned(s)); });
}

QUARN_EXPORT QuarnStatus quarn_metadata_list_tables(QuarnSessionHandle* session,
                                                    const char* catalog,
                                                    const char* schema_pattern,
                                                    const char* table_pattern,
                                                    const char* table_types,
                                                    QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, OptView, OptView>> {
        // The catalog is a pattern here: the listing matches catalogs by LIKE.
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_pattern_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_pattern_arg(schema_pattern, "schema_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView t, metadata_pattern_arg(table_pattern, "table_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView types, metadata_text_arg(table_types, "table_types"));
        return std::tuple{c, s, t, types};
      },
      [](const Metadata& md, OptView c, OptView s, OptView t, OptView types) {
        std::optional<std::vector<std::string>> type_list;
        if (types) type_list = split_comma_list(*types);
        return md.list_tables(owned(c), owned(s), owned(t), std::move(type_list));
      });
}

QUARN_EXPORT QuarnStatus quarn_metadata_list_table_types(QuarnSessionHandle* session,
                                                         QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out, [] { return NoFilters(); },
      [](const Metadata& md) { return md.table_types(); });
}

QUARN_EXPORT QuarnStatus quarn_metadata_list_columns(QuarnSessionHandle* session,
                                                     const char* catalog,
                                                     const char* schema_pattern,
                                                     const char* table_pattern,
                                                     const char* column_pattern,
                                                     QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, OptView, OptView>> {
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_identifier_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_pattern_arg(schema_pattern, "schema_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView t, metadata_pattern_arg(table_pattern, "table_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView col, metadata_pattern_arg(column_pattern, "column_pattern"));
        return std::tuple{c, s, t, col};
      },
      [](const Metadata& md, OptView c, OptView s, OptView t, OptView col) {
        return md.list_columns(owned(c), owned(s), owned(t), owned(col));
      });
}

QUARN_EXPORT QuarnStatus quarn_metadata_primary_keys(QuarnSessionHandle* session,
                                                     const char* catalog, const char* schema,
                                                     const char* table,
                                                     QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, std::string_view>> {
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_identifier_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_identifier_arg(schema, "schema"));
        QUARN_ASSIGN_OR_RETURN(std::string_view t, metadata_required_arg(table, "table"));
        return std::tuple{c, s, t};
      },
      // A missing catalog or schema is the operation's to refuse.
      [](const Metadata& md, OptView c, OptView s, std::string_view t) {
        return md.primary_keys(owned(c), owned(s), std::string(t));
      });
}

QUARN_EXPORT QuarnStatus quarn_metadata_foreign_keys(
    QuarnSessionHandle* session, const char* parent_catalog, const char* parent_schema,
    const char* parent_table, const char* foreign_catalog, const char* foreign_schema,
    const char* foreign_table, QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, OptView, OptView, OptView, OptView>> {
        QUARN_ASSIGN_OR_RETURN(OptView pc, metadata_identifier_arg(parent_catalog, "parent_catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView ps, metadata_identifier_arg(parent_schema, "parent_schema"));
        QUARN_ASSIGN_OR_RETURN(OptView pt, metadata_identifier_arg(parent_table, "parent_table"));
        QUARN_ASSIGN_OR_RETURN(OptView fc,
                               metadata_identifier_arg(foreign_catalog, "foreign_catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView fs, metadata_identifier_arg(foreign_schema, "foreign_schema"));
        QUARN_ASSIGN_OR_RETURN(OptView ft, metadata_identifier_arg(foreign_table, "foreign_table"));
        return std::tuple{pc, ps, pt, fc, fs, ft};
      },
      [](const Metadata& md, OptView pc, OptView ps, OptView pt, OptView fc, OptView fs,
         OptView ft) {
        return md.foreign_keys(owned(pc), owned(ps), owned(pt), owned(fc), owned(fs), owned(ft));
      });
}

QUARN_EXPORT QuarnStatus quarn_metadata_functions(QuarnSessionHandle* session,
                                                  const char* catalog, const char* schema_pattern,
                                                  const char* function_pattern,
                                                  QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, OptView>> {
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_identifier_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_pattern_arg(schema_pattern, "schema_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView f, metadata_pattern_arg(function_pattern, "function_pattern"));
        return std::tuple{c, s, f};
      },
      [](const Metadata& md, OptView c, OptView s, OptView f) {
        return md.functions(owned(c), owned(s), owned(f));
      });
}

QUARN_EXPORT QuarnStatus quarn_metadata_procedures(QuarnSessionHandle* session,
                                                   const char* catalog,
                                                   const char* schema_pattern,
                                                   const char* procedure_pattern,
                                                   QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, OptView>> {
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_identifier_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_pattern_arg(schema_pattern, "schema_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView p,
                               metadata_pattern_arg(procedure_pattern, "procedure_pattern"));
        return std::tuple{c, s, p};
      },
      [](const Metadata& md, OptView c, OptView s, OptView p) {
        return md.procedures(owned(c), owned(s), owned(p));
      });
}

QUARN_EXPORT QuarnStatus quarn_metadata_procedure_columns(QuarnSessionHandle* session,
                                                          const char* catalog,
                                                          const char* schema_pattern,
                                                          const char* procedure_pattern,
                                                          const char* column_pattern,
                                                          QuarnResultStreamHandle** out) {
  return metadata_export(
      session, out,
      [&]() -> Result<std::tuple<OptView, OptView, OptView, OptView>> {
        QUARN_ASSIGN_OR_RETURN(OptView c, metadata_identifier_arg(catalog, "catalog"));
        QUARN_ASSIGN_OR_RETURN(OptView s, metadata_pattern_arg(schema_pattern, "schema_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView p,
                               metadata_pattern_arg(procedure_pattern, "procedure_pattern"));
        QUARN_ASSIGN_OR_RETURN(OptView col, metadata_pattern_arg(column_pattern, "column_pattern"));
        return std::tuple{c, s, p, col};
      },
      [](const Metadata& md, OptView c, OptView s, OptView p, OptView col) {
        return md.procedure_columns(owned(c), owned(s), owned(p), owned(col));
      });
}

}  // extern "C"

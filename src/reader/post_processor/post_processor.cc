/*
 * Wraps a ResultReader so that its batches match an advertised schema. settle() runs once, either
 * when wrap is awaited or on the first schema() or next_batch(). It fetches the inner schema,
 * renames and tags fields from the manifest columns, and picks which columns become Utf8 text:
 * complex values as JSON, intervals and durations as text, and Null-typed columns as all-null. It
 * stores the output schema together with a Transform. Each later batch goes through
 * Transform::apply, which rebuilds only the picked columns and shares the rest. When nothing is
 * picked and the schema is unchanged, batches pass through untouched; an inner schema error is
 * kept and returned by every later call.
 */
#include "reader/post_processor/post_processor.h"

#include <map>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "reader/post_processor/json.h"

namespace quarn::reader {

namespace {

// Builds an internal-kind error carrying the given text; Transform::apply uses it for every batch
// shape or column type mismatch.
QuarnError internal_error(std::string message) {
  auto e = QuarnError::internal();
  e.message = std::move(message);
  return e;
}

// Only these five type ids count as complex for complex_types_as_json; any other type id is left
// as it is.
bool is_complex_kind(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::MAP:
      return true;
    default:
      return false;
  }
}

// DURATION is grouped with the three interval ids so that intervals_as_string covers all four;
// apply still tells DURATION apart when it picks the renderer.
bool is_interval_kind(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::DURATION:
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
      return true;
    default:
      return false;
  }
}

// Pointer equality skips the deep compare when the inner reader hands back the very schema object.
// Metadata is compared too, so a schema that only gained field metadata counts as changed and
// keeps a relabel-only Transform.
bool same_schema(const std::shared_ptr<arrow::Schema>& a, const std::shared_ptr<arrow::Schema>& b) {
  return a == b || (a && b && a->Equals(*b, /*check_metadata=*/true));
}

// One text column in one pass: a slot per row and 16 bytes of text per row
// reserved up front; `render` appends one non-null value's text.
template <class Render>
Result<std::shared_ptr<arrow::Array>> build_text_column(const arrow::Array& column, Render&& render) {
  // The builder reserves n slots and n*16 bytes of text up front: for example, 1000 rows reserve
  // 16000 bytes. Longer texts make the builder grow as it appends.
  const std::int64_t n = column.length();
  arrow::StringBuilder builder;
  auto reserve = [&]() -> arrow::Status {
    ARROW_RETURN_NOT_OK(builder.Reserve(n));
    return builder.ReserveData(n * 16);
  };
  QUARN_ARROW_RETURN_IF_ERROR(reserve());
  std::string text;
  for (std::int64_t row = 0; row < n; ++row) {
    // Null rows stay null in the text column and render is never called for them, so renderers
    // only ever see non-null values.
    if (column.IsNull(row)) {
      QUARN_ARROW_RETURN_IF_ERROR(builder.AppendNull());
      continue;
    }
    // One scratch string is reused across rows. It is cleared before each render so a row never
    // carries the previous row's bytes, while its capacity is kept.
    text.clear();
    // A render failure aborts the whole column; the partial text and the builder are dropped.
    QUARN_RETURN_IF_ERROR(render(text, row));
    QUARN_ARROW_RETURN_IF_ERROR(builder.Append(text));
  }
  std::shared_ptr<arrow::Array> out;
  QUARN_ARROW_RETURN_IF_ERROR(builder.Finish(&out));
  return out;
}

}  // namespace

// Columns are indexed by position once, so the field loop does a single lookup per field; a
// position at or beyond the schema's field count is simply never looked up.
std::shared_ptr<arrow::Schema> annotate_field_metadata(const std::shared_ptr<arrow::Schema>& schema,
                                                       const std::vector<ManifestColumn>& columns) {
  std::map<std::int32_t, const ManifestColumn*> by_position;
  for (const auto& c : columns) {
    if (c.position >= 0) by_position[c.position] = &c;
  }
  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    auto it = by_position.find(i);
    if (it == by_position.end()) {
      fields.push_back(field);
      continue;
    }
    const ManifestColumn& c = *it->second;
    // The name and text keys are always written, even when their values are empty; precision,
    // scale and interval type are written only when the manifest has them.
    std::vector<std::string> keys{kMetaTypeName, kMetaTypeText};
    std::vector<std::string> values{c.type_name, c.type_text};
    if (c.type_precision) {
      keys.emplace_back(kMetaTypePrecision);
      values.push_back(std::to_string(*c.type_precision));
    }
    if (c.type_scale) {
      keys.emplace_back(kMetaTypeScale);
      values.push_back(std::to_string(*c.type_scale));
    }
    if (c.type_interval_type) {
      keys.emplace_back(kMetaTypeIntervalType);
      values.push_back(*c.type_interval_type);
    }
    auto added = arrow::key_value_metadata(std::move(keys), std::move(values));
    // The field's existing metadata is merged with the new keys; a field without metadata takes
    // the new keys alone.
    auto metadata = field->metadata() ? field->metadata()->Merge(*added) : added;
    // Only the name and metadata change: the Arrow type and nullability of the field stay as the
    // inner reader gave them.
    fields.push_back(field->WithName(c.name)->WithMetadata(std::move(metadata)));
  }
  return arrow::schema(std::move(fields), schema->metadata());
}

// Built by settle and only read afterwards; apply is const, so it runs on each batch without
// changing any state. With rewrite false only output_schema is set and batches are just
// relabelled; otherwise the three index lists name the positions to rebuild.
struct ResultPostProcessor::Transform {
  // Shape check only: re-label each batch with the annotated schema.
  bool rewrite = false;
  // Positions in annotated_schema, pushed in ascending field order by settle; settle's exclusive
  // branches put each position in at most one of the three lists.
  std::vector<int> json_columns;
  std::vector<int> interval_columns;
  std::vector<int> null_columns;
  // Kept for the field that to_json_text consults for the VARIANT marker.
  std::shared_ptr<arrow::Schema> annotated_schema;
  std::shared_ptr<arrow::Schema> output_schema;

  Result<std::shared_ptr<arrow::RecordBatch>> apply(const arrow::RecordBatch& batch) const {
    if (!rewrite) {
      // On the relabel path the batch's own column arrays are reused under the output schema.
      // Validate rejects an inner batch whose column count, lengths or types disagree with that
      // schema.
      auto out = arrow::RecordBatch::Make(output_schema, batch.num_rows(), batch.columns());
      auto st = out->Validate();
      if (!st.ok()) {
        return fail(internal_error(fmt::format(
            "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: {}",
            st.message())));
      }
      return out;
    }
    // Membership per position; the three lists are disjoint.
    enum class Kind : std::uint8_t { Pass, Json, Interval, Null };
    // Kinds are recomputed for each batch from the lists, and indexes past this batch's column
    // count are skipped. For example, a list holding 5 is ignored for a 4-column batch; its 4
    // columns then fail Validate against the 5-field output schema.
    std::vector<Kind> kinds(static_cast<std::size_t>(batch.num_columns()), Kind::Pass);
    auto mark = [&](const std::vector<int>& list, Kind kind) {
      for (int i : list) {
        if (i < batch.num_columns()) kinds[static_cast<std::size_t>(i)] = kind;
      }
    };
    mark(json_columns, Kind::Json);
    mark(interval_columns, Kind::Interval);
    mark(null_columns, Kind::Null);

    arrow::ArrayVector columns;
    columns.reserve(kinds.size());
    const std::int64_t n = batch.num_rows();
    for (int i = 0; i < batch.num_columns(); ++i) {
      const auto& column = batch.column(i);
      switch (kinds[static_cast<std::size_t>(i)]) {
        case Kind::Json: {
          if (i >= annotated_schema->num_fields()) {
            return fail(internal_error(fmt::format(
                "ResultPostProcessor: upstream batch has {} columns but advertised schema only has {}",
                batch.num_columns(), annotated_schema->num_fields())));
          }
          const arrow::Field& field = *annotated_schema->field(i);
          // The lambda borrows column and field by reference; build_text_column calls it
          // synchronously, so both outlive every call.
          QUARN_ASSIGN_OR_RETURN(
              auto text, build_text_column(*column, [&](std::string& out, std::int64_t row) {
                return post_processor::to_json_text(out, *column, row, field);
              }));
          columns.push_back(std::move(text));
          break;
        }
        case Kind::Interval: {
          QUARN_ASSIGN_OR_RETURN(
              auto text, build_text_column(*column, [&](std::string& out, std::int64_t row) -> Status {
                Result<std::string> rendered;
                // The settled type only decided which list a column is in; the actual array's type
                // picks the renderer here. A batch whose column changed type becomes an internal
                // error rather than being misread.
                if (column->type_id() == arrow::Type::DURATION) {
                  rendered = post_processor::duration_text(*column, row);
                } else if (is_interval_kind(column->type_id())) {
                  rendered = post_processor::interval_text(*column, row);
                } else {
                  return fail(internal_error(
                      fmt::format("intervals_as_string: column {} expected Interval/Duration, got {}",
                                  i, column->type()->ToString())));
                }
                // A renderer error is passed on unchanged; on success the text goes into
                // build_text_column's scratch string.
                if (!rendered) return fail(std::move(rendered).error());
                out += *rendered;
                return ok();
              }));
          columns.push_back(std::move(text));
          break;
        }
        case Kind::Null: {
          // A Null-typed column carries no values, so the row count alone yields an all-null Utf8
          // array of the same length.
          auto nulls = arrow::MakeArrayOfNull(arrow::utf8(), n);
          if (!nulls.ok()) return fail(QuarnError::from_arrow(nulls.status()));
          columns.push_back(std::move(nulls).ValueUnsafe());
          break;
        }
        case Kind::Pass:
          // Passed columns share the inner batch's buffers; nothing is copied.
          columns.push_back(column);
          break;
      }
    }
    // Validate checks the rebuilt columns against the output schema as well, for example that each
    // text array has n rows.
    auto out = arrow::RecordBatch::Make(output_schema, n, std::move(columns));
    auto st = out->Validate();
    if (!st.ok()) {
      return fail(internal_error(
          fmt::format("ResultPostProcessor: failed to assemble rewritten batch: {}", st.message())));
    }
    return out;
  }
};

ResultPostProcessor::ResultPostProcessor(std::unique_ptr<ResultReader> inner, Options options)
    : inner_(std::move(inner)), options_(std::move(options)) {}

ResultPostProcessor::~ResultPostProcessor() = default;

std::unique_ptr<ResultPostProcessor> ResultPostProcessor::create_deferred(
    std::unique_ptr<ResultReader> inner, Options options) {
  return std::unique_ptr<ResultPostProcessor>(
      new ResultPostProcessor(std::move(inner), std::move(options)));
}

boost::asio::awaitable<Result<std::unique_ptr<ResultReader>>> ResultPostProcessor::wrap(
    std::unique_ptr<ResultReader> inner, Options options) {
  // Settling right away lets a schema error reach the caller here. On that failure the wrapper
  // goes out of scope and is destroyed.
  auto wrapper = create_deferred(std::move(inner), std::move(options));
  auto settled = co_await wrapper->settle();
  if (!settled) co_return fail(std::move(settled).error());
  co_return std::unique_ptr<ResultReader>(std::move(wrapper));
}

boost::asio::awaitable<Status> ResultPostProcessor::settle() {
  // A settled wrapper answers at once. A failed one replays the stored error without asking the
  // inner reader again, which it no longer holds.
  if (settled_) co_return ok();
  if (settle_error_) co_return fail(*settle_error_);
  auto inner_schema = co_await inner_->schema();
  if (!inner_schema) {
    // The wrapper cannot become a result: nothing of the inner reader is
    // used any more.
    inner_.reset();
    settle_error_ = inner_schema.error();
    co_return fail(std::move(inner_schema).error());
  }
  std::shared_ptr<arrow::Schema> reader_schema = std::move(*inner_schema);
  std::shared_ptr<arrow::Schema> annotated =
      options_.columns ? annotate_field_metadata(reader_schema, *options_.columns) : reader_schema;

  auto transform = std::make_unique<Transform>();
  arrow::FieldVector output_fields;
  bool replaced = false;
  for (int i = 0; i < annotated->num_fields(); ++i) {
    const auto& field = annotated->field(i);
    auto id = field->type()->id();
    std::vector<int>* list = nullptr;
    // The branches are exclusive, so each position lands in at most one list. A Null-typed column
    // is replaced even with both options off.
    if (options_.complex_types_as_json && is_complex_kind(id)) {
      list = &transform->json_columns;
    } else if (options_.intervals_as_string && is_interval_kind(id)) {
      list = &transform->interval_columns;
    } else if (id == arrow::Type::NA) {
      list = &transform->null_columns;
    }
    if (list) {
      list->push_back(i);
      // Replaced fields become nullable Utf8 with the same name and metadata, so the manifest's
      // type description stays on the text column.
      output_fields.push_back(arrow::field(field->name(), arrow::utf8(), true, field->metadata()));
      replaced = true;
    } else {
      output_fields.push_back(field);
    }
  }
  std::shared_ptr<arrow::Schema> output =
      replaced ? arrow::schema(std::move(output_fields), annotated->metadata()) : annotated;

  // There are three outcomes. If some column is replaced, every batch is rewritten. If nothing is
  // replaced and the schema equals the inner one, there is no Transform and batches pass through.
  // If only names or metadata changed, the Transform just relabels.
  if (replaced) {
    transform->rewrite = true;
    transform->annotated_schema = annotated;
    transform->output_schema = output;
  } else if (same_schema(output, reader_schema)) {
    transform.reset();
  } else {
    transform->output_schema = output;
  }
  schema_ = std::move(output);
  transform_ = std::move(transform);
  // settled_ is set last, after schema_ and transform_ are in place.
  settled_ = true;
  co_return ok();
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> ResultPostProcessor::schema() {
  if (!settled_) {
    QUARN_CO_RETURN_IF_ERROR(co_await settle());
  }
  co_return schema_;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> ResultPostProcessor::next_batch() {
  if (!settled_) {
    // A settle error returns here, before inner_ is used; after a failed settle inner_ is null.
    QUARN_CO_RETURN_IF_ERROR(co_await settle());
  }
  auto next = co_await inner_->next_batch();
  // Errors, the end-of-result nullptr and, when there is no Transform, every batch are returned
  // exactly as the inner reader gave them.
  if (!next || !*next || !transform_) co_return next;
  std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
  auto out = transform_->apply(*batch);
  co_return out;
}

std::optional<ChunkDetails> ResultPostProcessor::chunk_details() const {
  // inner_ is null only after a failed settle, and then there are no details to report.
  return inner_ ? inner_->chunk_details() : std::nullopt;
}

}  // namespace quarn::reader

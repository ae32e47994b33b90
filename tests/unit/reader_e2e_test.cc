// Result readers end to end: queries run on the local test warehouse over
// real HTTP, through the REST transport and the session's reader factory
// (inline and inline-streaming readers, post-processor), and every value that
// comes back is compared with what the SQL engine sent, in every result form
// the warehouse can produce: one inline chunk or many, plain or LZ4 frames
// (one or several per chunk), complex values natively or as JSON text,
// intervals natively or as text, empty results, and a result of many chunks
// whose rows must all arrive exactly once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/vesk/rest_transport.h"
#include "reader/factory.h"
#include "reader/post_processor/post_processor.h"
#include "reader/result_stream.h"
#include "statement/finished.h"
#include "support/warehouse.h"

namespace quarn::reader {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// What one query gave back, drained to the end.
struct Drained {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::optional<client::ResultManifest> manifest;
  bool compressed = false;

  std::int64_t rows() const {
    std::int64_t n = 0;
    for (const auto& b : batches) n += b->num_rows();
    return n;
  }

  // Column `i` over all batches as one array.
  std::shared_ptr<arrow::Array> column(int i) const {
    arrow::ArrayVector parts;
    for (const auto& b : batches) parts.push_back(b->column(i));
    if (parts.empty()) return nullptr;
    return arrow::Concatenate(parts).ValueOrDie();
  }
};

// The post-processor's reading knobs, each giving its own reader factory.
struct Knobs {
  bool complex_types_as_json = false;
  bool intervals_as_string = false;
};

// One session, and one transport with its own SessionReaderFactory per set
// of knobs. Everything runs inside one coroutine on the fixture's bounded
// io_context, which is also the factory's runtime for prefetch tasks.
class Client {
 public:
  static asio::awaitable<Result<std::unique_ptr<Client>>> open(
      const testing::WarehouseInfo& info, std::shared_ptr<client::VantrelHttpClient> http) {
    auto c = std::unique_ptr<Client>(new Client);
    c->info_ = info;
    c->http_ = std::move(http);
    c->executor_ = co_await asio::this_coro::executor;
    auto& plain = c->transport({});
    auto session = co_await plain->create_session(std::nullopt, std::nullopt, {});
    if (!session) co_return fail(std::move(session).error());
    c->session_id_ = std::move(*session);
    co_return c;
  }

  asio::awaitable<Result<Drained>> query(std::string sql, Knobs knobs = {}) {
    auto& t = transport(knobs);
    client::ExecuteStatementRequest request;
    request.statement = std::move(sql);
    request.session_id = session_id_;
    auto answer = co_await t->execute_statement(std::move(request), nullptr);
    if (!answer) co_return fail(std::move(answer).error());
    // The reader as a statement builds it.
    auto result = statement::read_finished(*factories_[slot_of(knobs)], std::move(*answer));
    if (!result) co_return fail(std::move(result).error());
    Drained out;
    out.manifest = result->response.manifest;
    out.compressed = result->compressed;
    auto stream = co_await ResultStream::from_reader(std::move(result->reader));
    if (!stream) co_return fail(std::move(stream).error());
    out.schema = (*stream)->schema();
    for (;;) {
      auto batch = co_await (*stream)->next_batch();
      if (!batch) co_return fail(std::move(batch).error());
      if (!*batch) break;
      out.batches.push_back(std::move(*batch));
    }
    (void)co_await t->close_statement(result->response.statement_id);
    co_return out;
  }

  asio::awaitable<void> close() { (void)co_await transport({})->delete_session(session_id_); }

 private:
  Client() = default;

  static int slot_of(Knobs knobs) {
    return (knobs.complex_types_as_json ? 1 : 0) + (knobs.intervals_as_string ? 2 : 0);
  }

  std::shared_ptr<client::VeskRestTransport>& transport(Knobs knobs) {
    auto& slot = transports_[slot_of(knobs)];
    if (!slot) {
      // Inline only: the cloud-link download is not what is tested here.
      client::TransportConfig config{.poll_interval = std::chrono::milliseconds(20), .skyhaul_enabled = false};
      slot = client::VeskRestTransport::create(info_.url, info_.warehouse_id, config, http_);
      SessionReaderFactory::Options options{
          .runtime = executor_,
          .config = DownloadSettings{.skyhaul_enabled = false},
          .transport = std::weak_ptr<client::VeskTransport>(slot),
          .http_client = http_,
          .complex_types_as_json = knobs.complex_types_as_json,
          .intervals_as_string = knobs.intervals_as_string,
      };
      factories_[slot_of(knobs)] = std::make_shared<SessionReaderFactory>(std::move(options));
      slot->set_runtime_handle(executor_);
    }
    return slot;
  }

  testing::WarehouseInfo info_;
  std::shared_ptr<client::VantrelHttpClient> http_;
  asio::any_io_executor executor_;
  std::shared_ptr<client::VeskRestTransport> transports_[4];
  std::shared_ptr<SessionReaderFactory> factories_[4];
  std::string session_id_;
};

// How the warehouse delivers results.
struct Form {
  const char* name;
  std::int64_t inline_chunk_rows;
  bool lz4;
  std::int64_t frames_per_chunk;
};

constexpr Form kForms[] = {
    {"one plain chunk", 100000, false, 1},
    {"one LZ4 chunk", 100000, true, 1},
    {"one chunk of 3 LZ4 frames", 100000, true, 3},
    {"a plain chunk per row", 1, false, 1},
    {"an LZ4 chunk per row", 1, true, 1},
    {"a chunk of 2 LZ4 frames per row", 1, true, 2},
};

class ReaderE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    warehouse_ = testing::TestWarehouse::start({}, &error);
    ASSERT_NE(warehouse_, nullptr) << error;
    http_ = testing::make_http_client(warehouse_->info());
    ASSERT_NE(http_, nullptr);
  }

  void use_form(const Form& form, const char* empty_result = "schema_only") {
    warehouse_->patch_config({{"inline_chunk_rows", form.inline_chunk_rows},
                              {"lz4_enabled", form.lz4},
                              {"lz4_frames_per_chunk", form.frames_per_chunk},
                              {"empty_result", empty_result}});
  }

  // Runs `body` with an open client, bounded in time.
  template <class F>
  void with_client(F body, std::chrono::seconds limit = 120s) {
    auto op = [&]() -> asio::awaitable<bool> {
      auto client = co_await Client::open(warehouse_->info(), http_);
      if (!client) {
        ADD_FAILURE() << "session: " << client.error().to_string();
        co_return false;
      }
      co_await body(**client);
      co_await (*client)->close();
      co_return true;
    };
    auto done = testing::run_bounded(op(), limit);
    ASSERT_TRUE(done.has_value() && *done);
  }

  std::unique_ptr<testing::TestWarehouse> warehouse_;
  std::shared_ptr<client::VantrelHttpClient> http_;
};

std::string meta(const arrow::Field& field, const std::string& key) {
  if (!field.metadata()) return "<no metadata>";
  auto v = field.metadata()->Get(key);
  return v.ok() ? *v : "<absent>";
}

std::shared_ptr<arrow::DataType> list_of(std::shared_ptr<arrow::DataType> t) {
  // The engine names a list's element field "l".
  return arrow::list(arrow::field("l", std::move(t)));
}

// One column type: a query of three rows (first value, NULL, second value)
// and what must come back.
struct TypeCase {
  const char* name;
  std::string first;   // SQL expression of row 0
  std::string second;  // SQL expression of row 2
  Knobs knobs;
  std::shared_ptr<arrow::DataType> type;  // Arrow type of the result column
  std::string values;                     // the three values, as Arrow's JSON array form
  std::string type_name;                  // manifest "vantrel.type_name"
  std::string type_text;                  // manifest "vantrel.type_text"
  std::string precision = "<absent>";
  std::string scale = "<absent>";
};

std::vector<TypeCase> type_cases() {
  const Knobs json{.complex_types_as_json = true};
  const Knobs intervals_text{.intervals_as_string = true};
  const auto mdn = arrow::month_day_nano_interval();
  return {
      {"tinyint", "(-128)::TINYINT", "127::TINYINT", {}, arrow::int8(), "[-128, null, 127]", "BYTE", "TINYINT"},
      {"smallint", "(-32768)::SMALLINT", "32767::SMALLINT", {}, arrow::int16(), "[-32768, null, 32767]", "SHORT",
       "SMALLINT"},
      {"integer", "(-2147483648)::INTEGER", "2147483647::INTEGER", {}, arrow::int32(),
       "[-2147483648, null, 2147483647]", "INT", "INT"},
      {"bigint", "(-9223372036854775807 - 1)::BIGINT", "9223372036854775807::BIGINT", {}, arrow::int64(),
       "[-9223372036854775808, null, 9223372036854775807]", "LONG", "BIGINT"},
      // The service has no unsigned types: each widens to the next signed
      // one, and the widest to DECIMAL(20,0).
      {"utinyint", "0::UTINYINT", "255::UTINYINT", {}, arrow::int16(), "[0, null, 255]", "SHORT", "SMALLINT"},
      {"usmallint", "0::USMALLINT", "65535::USMALLINT", {}, arrow::int32(), "[0, null, 65535]", "INT", "INT"},
      {"uinteger", "0::UINTEGER", "4294967295::UINTEGER", {}, arrow::int64(), "[0, null, 4294967295]", "LONG",
       "BIGINT"},
      {"ubigint", "0::UBIGINT", "18446744073709551615::UBIGINT", {}, arrow::decimal128(20, 0),
       R"(["0", null, "18446744073709551615"])", "DECIMAL", "DECIMAL(20,0)", "20", "0"},
      {"hugeint", "(-99999999999999999999999999999999999999)::HUGEINT", "12345::HUGEINT", {},
       arrow::decimal128(38, 0), R"(["-99999999999999999999999999999999999999", null, "12345"])", "DECIMAL",
       "DECIMAL(38,0)", "38", "0"},
      {"float", "1.5::FLOAT", "(-0.25)::FLOAT", {}, arrow::float32(), "[1.5, null, -0.25]", "FLOAT", "FLOAT"},
      {"double", "3.141592653589793::DOUBLE", "(-1e300)::DOUBLE", {}, arrow::float64(),
       "[3.141592653589793, null, -1e300]", "DOUBLE", "DOUBLE"},
      {"decimal(4,1)", "(-999.9)::DECIMAL(4,1)", "0.1::DECIMAL(4,1)", {}, arrow::decimal128(4, 1),
       R"(["-999.9", null, "0.1"])", "DECIMAL", "DECIMAL(4,1)", "4", "1"},
      {"decimal(18,3)", "123456789012345.678::DECIMAL(18,3)", "(-0.001)::DECIMAL(18,3)", {},
       arrow::decimal128(18, 3), R"(["123456789012345.678", null, "-0.001"])", "DECIMAL", "DECIMAL(18,3)", "18",
       "3"},
      {"decimal(38,10)", "'1234567890123456789012345678.0123456789'::DECIMAL(38,10)", "0::DECIMAL(38,10)", {},
       arrow::decimal128(38, 10), R"(["1234567890123456789012345678.0123456789", null, "0.0000000000"])",
       "DECIMAL", "DECIMAL(38,10)", "38", "10"},
      {"boolean", "true", "false", {}, arrow::boolean(), "[true, null, false]", "BOOLEAN", "BOOLEAN"},
      {"varchar", "'h\u00e9llo \u2713 \u65e5\u672c \U0001F600'", "''", {}, arrow::utf8(),
       "[\"h\u00e9llo \u2713 \u65e5\u672c \U0001F600\", null, \"\"]", "STRING", "STRING"},
      {"blob", R"('a\x00b'::BLOB)", "''::BLOB", {}, arrow::binary(), R"(["a\u0000b", null, ""])", "BINARY",
       "BINARY"},
      {"date", "DATE '1900-01-01'", "DATE '2024-02-29'", {}, arrow::date32(), "[-25567, null, 19782]", "DATE",
       "DATE"},
      // TIME has no service type: it arrives as its text.
      {"time", "TIME '12:34:56.789'", "TIME '00:00:00'", {}, arrow::utf8(),
       R"(["12:34:56.789000", null, "00:00:00.000000"])", "STRING", "STRING"},
      {"timestamp", "TIMESTAMP '2024-02-29 12:34:56.789012'", "TIMESTAMP '1969-12-31 23:59:59'", {},
       arrow::timestamp(arrow::TimeUnit::MICRO), "[1709210096789012, null, -1000000]", "TIMESTAMP_NTZ",
       "TIMESTAMP_NTZ"},
      {"timestamp with time zone", "TIMESTAMPTZ '2024-02-29 12:34:56.789012+00'",
       "TIMESTAMPTZ '2000-01-01 01:00:00+01'", {},
       // The warehouse's engine runs with TimeZone 'UTC' and names it so.
       arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
       "[1709210096789012, null, 946684800000000]", "TIMESTAMP", "TIMESTAMP"},
      {"timestamp in seconds", "TIMESTAMP_S '2020-01-01 00:00:01'", "TIMESTAMP_S '1970-01-01'", {},
       arrow::timestamp(arrow::TimeUnit::SECOND), "[1577836801, null, 0]", "TIMESTAMP_NTZ", "TIMESTAMP_NTZ"},
      {"timestamp in nanoseconds", "TIMESTAMP_NS '2024-02-29 12:34:56.789012345'", "TIMESTAMP_NS '1970-01-01'",
       {}, arrow::timestamp(arrow::TimeUnit::NANO), "[1709210096789012345, null, 0]", "TIMESTAMP_NTZ",
       "TIMESTAMP_NTZ"},
      {"interval", "INTERVAL '1 year 2 months 3 days 04:05:06.789'", "INTERVAL '-1 day'", {}, mdn,
       "[[14, 3, 14706789000000], null, [0, -1, 0]]", "INTERVAL", "INTERVAL"},
      {"interval as text", "INTERVAL '1 year 2 months 3 days 04:05:06.789'", "INTERVAL '-1 day'", intervals_text,
       arrow::utf8(), R"(["1-2 3 04:05:06.789000000", null, "-1 00:00:00.000000000"])", "INTERVAL", "INTERVAL"},
      {"months-only interval as text", "INTERVAL '14 months'", "INTERVAL '0 seconds'", intervals_text,
       arrow::utf8(), R"(["1-2", null, "0 00:00:00.000000000"])", "INTERVAL", "INTERVAL"},
      {"list", "[1, 2, NULL]", "[]::INTEGER[]", {}, list_of(arrow::int32()), "[[1, 2, null], null, []]", "ARRAY",
       "ARRAY<INT>"},
      {"list as JSON", "[1, 2, NULL]", "[]::INTEGER[]", json, arrow::utf8(), R"(["[1,2,null]", null, "[]"])",
       "ARRAY", "ARRAY<INT>"},
      {"list of lists", "[[1], [2, 3]]", "[[]]::INTEGER[][]", {}, list_of(list_of(arrow::int32())),
       "[[[1], [2, 3]], null, [[]]]", "ARRAY", "ARRAY<ARRAY<INT>>"},
      {"struct", "{'a': 1, 'b': 'x'}", "{'a': NULL, 'b': 'y\"'}", {},
       arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}),
       R"([{"a": 1, "b": "x"}, null, {"a": null, "b": "y\""}])", "STRUCT", "STRUCT<a: INT, b: STRING>"},
      {"struct as JSON", "{'a': 1, 'b': 'x'}", "{'a': NULL, 'b': 'y\"'}", json, arrow::utf8(),
       R"(["{\"a\":1,\"b\":\"x\"}", null, "{\"a\":null,\"b\":\"y\\\"\"}"])", "STRUCT",
       "STRUCT<a: INT, b: STRING>"},
      {"map", "MAP {'k1': 1, 'k2': NULL}", "MAP {}::MAP(VARCHAR, INTEGER)", {},
       arrow::map(arrow::utf8(), arrow::int32()), R"([[["k1", 1], ["k2", null]], null, []])", "MAP",
       "MAP<STRING, INT>"},
      {"map as JSON", "MAP {'k1': 1, 'k2': NULL}", "MAP {}::MAP(VARCHAR, INTEGER)", json, arrow::utf8(),
       R"(["{\"k1\":1,\"k2\":null}", null, "{}"])", "MAP", "MAP<STRING, INT>"},
      {"map with integer keys as JSON", "MAP {1: 2.5::DOUBLE}", "MAP {-7: 1e7::DOUBLE}", json, arrow::utf8(),
       R"(["{\"1\":2.5}", null, "{\"-7\":1.0E7}"])", "MAP", "MAP<INT, DOUBLE>"},
      {"list of structs as JSON", "[{'a': [1, 2], 'd': DATE '2024-01-02'}]", "[]::STRUCT(a INTEGER[], d DATE)[]",
       json, arrow::utf8(), R"(["[{\"a\":[1,2],\"d\":\"2024-01-02\"}]", null, "[]"])", "ARRAY",
       "ARRAY<STRUCT<a: ARRAY<INT>, d: DATE>>"},
      // A column of the SQL NULL type is always an all-null text column.
      {"null type", "NULL", "NULL", {}, arrow::utf8(), "[null, null, null]", "NULL", "VOID"},
      {"enum", "'b'::ENUM('a', 'b')", "'a'::ENUM('a', 'b')", {}, arrow::utf8(), R"(["b", null, "a"])", "STRING",
       "STRING"},
  };
}

// Every type in every result form: the column's Arrow type, its values
// (NULL in the middle row), its manifest-driven field metadata, and the
// delivery the form promises (chunk count, compression).
TEST_F(ReaderE2eTest, EveryTypeInEveryResultForm) {
  const auto cases = type_cases();
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    use_form(form);
    with_client([&](Client& client) -> asio::awaitable<void> {
      for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sql =
            fmt::format("SELECT v FROM (VALUES (0, {}), (1, NULL), (2, {})) t(k, v) ORDER BY k", c.first, c.second);
        auto got = co_await client.query(sql, c.knobs);
        if (!got) {
          ADD_FAILURE() << sql << "\n" << got.error().to_string();
          continue;
        }
        EXPECT_EQ(got->compressed, form.lz4);
        if (!got->schema || got->schema->num_fields() != 1) {
          ADD_FAILURE() << got->schema->ToString();
          continue;
        }
        const arrow::Field& field = *got->schema->field(0);
        EXPECT_EQ(field.name(), "v");
        EXPECT_TRUE(field.type()->Equals(*c.type)) << field.type()->ToString() << " != " << c.type->ToString();
        EXPECT_EQ(meta(field, kMetaTypeName), c.type_name);
        EXPECT_EQ(meta(field, kMetaTypeText), c.type_text);
        EXPECT_EQ(meta(field, kMetaTypePrecision), c.precision);
        EXPECT_EQ(meta(field, kMetaTypeScale), c.scale);
        EXPECT_EQ(got->batches.size(), form.inline_chunk_rows == 1 ? 3u : 1u);
        if (got->rows() != 3) {
          ADD_FAILURE() << "rows: " << got->rows();
          continue;
        }
        for (const auto& b : got->batches) {
          EXPECT_TRUE(b->schema()->Equals(*got->schema, /*check_metadata=*/true));
        }
        auto want = arrow::json::ArrayFromJSONString(c.type, c.values);
        if (!want.ok()) {
          ADD_FAILURE() << "bad expected values: " << want.status().ToString();
          continue;
        }
        auto column = got->column(0);
        EXPECT_TRUE(column->Equals(**want)) << "got " << column->ToString() << "\nwant " << (*want)->ToString();
        auto valid = column->ValidateFull();
        EXPECT_TRUE(valid.ok()) << valid.ToString();
      }
    });
  }
}

// An empty result keeps its schema (types and metadata), whether the
// warehouse sends a schema-only stream or no chunk at all (then the schema
// comes from the manifest's type texts).
TEST_F(ReaderE2eTest, EmptyResultsKeepTheirSchema) {
  struct Row {
    const char* name;
    Form form;
    const char* empty_result;
  } rows[] = {
      {"schema-only stream, plain", kForms[0], "schema_only"},
      {"schema-only stream, LZ4 frames", kForms[2], "schema_only"},
      {"no chunks, plain", kForms[0], "no_chunks"},
      {"no chunks, LZ4", kForms[1], "no_chunks"},
      {"schema-only stream, chunk per row", kForms[4], "schema_only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_form(row.form, row.empty_result);
    with_client([&](Client& client) -> asio::awaitable<void> {
      for (Knobs knobs : {Knobs{}, Knobs{.complex_types_as_json = true}}) {
        SCOPED_TRACE(knobs.complex_types_as_json ? "complex types as JSON" : "native complex types");
        auto got = co_await client.query(
            "SELECT 1::INTEGER AS a, 'x' AS b, 1.5::DECIMAL(5,2) AS c, TIMESTAMPTZ '2020-01-01 00:00:00+00' AS d, "
            "[1] AS e FROM range(3) WHERE false",
            knobs);
        if (!got) {
          ADD_FAILURE() << got.error().to_string();
          continue;
        }
        EXPECT_EQ(got->rows(), 0);
        EXPECT_TRUE(got->manifest && got->manifest->total_row_count == 0);
          const std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>> want = {
            {"a", arrow::int32()},
            {"b", arrow::utf8()},
            {"c", arrow::decimal128(5, 2)},
            // From the engine's stream "UTC"; from the manifest's TIMESTAMP "Etc/UTC".
            {"d", arrow::timestamp(arrow::TimeUnit::MICRO,
                                   std::string_view(row.empty_result) == "no_chunks" ? "Etc/UTC" : "UTC")},
        };
        if (got->schema->num_fields() != 5) {
          ADD_FAILURE() << got->schema->ToString();
          continue;
        }
        for (int i = 0; i < 4; ++i) {
          const auto& f = got->schema->field(i);
          EXPECT_EQ(f->name(), want[static_cast<std::size_t>(i)].first);
          EXPECT_TRUE(f->type()->Equals(*want[static_cast<std::size_t>(i)].second)) << f->ToString();
        }
        // The list's element field is named by whoever made the schema (the
        // engine or the manifest mapping); its type is an INT list either way.
        const auto& e = got->schema->field(4);
        if (knobs.complex_types_as_json) {
          EXPECT_TRUE(e->type()->Equals(*arrow::utf8())) << e->ToString();
        } else {
          EXPECT_TRUE(e->type()->id() == arrow::Type::LIST && e->type()->field(0)->type()->Equals(*arrow::int32()))
              << e->ToString();
        }
        EXPECT_EQ(meta(*got->schema->field(2), kMetaTypeText), "DECIMAL(5,2)");
        EXPECT_EQ(meta(*got->schema->field(2), kMetaTypeScale), "2");
        EXPECT_EQ(meta(*e, kMetaTypeText), "ARRAY<INT>");
      }
    });
  }
}

// A result of many chunks arrives whole: every row exactly once and in
// order, the row count equal to the manifest's, with chunk sizes that do not
// divide the row count, in plain and in several-frame LZ4 chunks.
TEST_F(ReaderE2eTest, ManyChunksLoseAndRepeatNoRow) {
  const std::pair<Form, std::int64_t> cases[] = {
      {{"plain chunks of 7000 rows", 7000, false, 1}, 250'003},
      {{"LZ4 chunks of 9999 rows in 4 frames", 9999, true, 4}, 250'003},
      {{"LZ4 chunks that divide the row count", 10000, true, 2}, 50'000},
  };
  for (const auto& [form, kRows] : cases) {
    SCOPED_TRACE(form.name);
    use_form(form);
    warehouse_->clear_requests();
    with_client([&](Client& client) -> asio::awaitable<void> {
      auto got = co_await client.query(fmt::format(
          "SELECT i AS id, 'row-' || i::VARCHAR AS s, CASE WHEN i % 7 = 0 THEN NULL ELSE (i * 0.5)::DOUBLE END AS h "
          "FROM range({}) t(i) ORDER BY i",
          kRows));
      if (!got) {
        ADD_FAILURE() << got.error().to_string();
        co_return;
      }
      const std::int64_t chunks = (kRows + form.inline_chunk_rows - 1) / form.inline_chunk_rows;
      EXPECT_TRUE(got->manifest && got->manifest->total_row_count == kRows &&
                  got->manifest->total_chunk_count == chunks);
      EXPECT_EQ(got->compressed, form.lz4);
      if (got->rows() != kRows) {
        ADD_FAILURE() << "rows: " << got->rows() << " of " << kRows;
        co_return;
      }
      std::int64_t expect = 0;
      for (const auto& batch : got->batches) {
        const auto& id = static_cast<const arrow::Int64Array&>(*batch->column(0));
        const auto& s = static_cast<const arrow::StringArray&>(*batch->column(1));
        const auto& h = static_cast<const arrow::DoubleArray&>(*batch->column(2));
        for (std::int64_t r = 0; r < batch->num_rows(); ++r, ++expect) {
          if (id.Value(r) != expect || s.GetView(r) != fmt::format("row-{}", expect) ||
              h.IsNull(r) != (expect % 7 == 0) || (!h.IsNull(r) && h.Value(r) != expect * 0.5)) {
            ADD_FAILURE() << "row " << expect << " arrived as id " << id.Value(r) << ", s " << s.GetView(r);
            co_return;
          }
        }
      }
    });
    // Every chunk after the first was fetched once.
    const auto fetches = warehouse_->requests("/result/chunks/");
    EXPECT_EQ(static_cast<std::int64_t>(fetches.size()), (kRows + form.inline_chunk_rows - 1) / form.inline_chunk_rows - 1);
  }
}

}  // namespace
}  // namespace quarn::reader

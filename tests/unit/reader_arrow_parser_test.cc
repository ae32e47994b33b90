#include "reader/ipc/arrow_parser.h"

#include <latch>
#include <optional>
#include <thread>

#include <arrow/builder.h>
#include <arrow/json/from_string.h>
#include <arrow/util/align_util.h>
#include <gtest/gtest.h>

#include "reader/post_processor/json.h"
#include "unit/reader_test_support.h"

namespace quarn::reader::ipc {
namespace {

using reader::testing::buffer;
using reader::testing::int_batch;
using reader::testing::ipc_stream;
using reader::testing::lz4_frame;
using reader::testing::lz4_frames;

// XXH32, for hand-built LZ4 frames with checksums.
std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
std::uint32_t xxh32(std::string_view data, std::uint32_t seed = 0) {
  constexpr std::uint32_t P1 = 2654435761U, P2 = 2246822519U, P3 = 3266489917U, P4 = 668265263U,
                          P5 = 374761393U;
  auto lane = [&](std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, data.data() + i, 4);
    return v;
  };
  std::size_t i = 0, n = data.size();
  std::uint32_t h;
  if (n >= 16) {
    std::uint32_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    for (; i + 16 <= n; i += 16) {
      v1 = rotl(v1 + lane(i) * P2, 13) * P1;
      v2 = rotl(v2 + lane(i + 4) * P2, 13) * P1;
      v3 = rotl(v3 + lane(i + 8) * P2, 13) * P1;
      v4 = rotl(v4 + lane(i + 12) * P2, 13) * P1;
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
  } else {
    h = seed + P5;
  }
  h += static_cast<std::uint32_t>(n);
  for (; i + 4 <= n; i += 4) h = rotl(h + lane(i) * P3, 17) * P4;
  for (; i < n; ++i) h = rotl(h + static_cast<std::uint8_t>(data[i]) * P5, 11) * P1;
  h ^= h >> 15;
  h *= P2;
  h ^= h >> 13;
  h *= P3;
  h ^= h >> 16;
  return h;
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A frame of stored (uncompressed) blocks with a content checksum, optionally
// damaged.
std::string stored_frame(std::string_view content, bool corrupt_checksum = false) {
  std::string out;
  put32(out, 0x184D2204u);
  std::string descriptor{static_cast<char>(0x64), static_cast<char>(0x40)};  // v1, indep, checksum; 64 KB
  out += descriptor;
  out.push_back(static_cast<char>((xxh32(descriptor) >> 8) & 0xFF));
  for (std::size_t i = 0; i < content.size(); i += 65536) {
    auto block = content.substr(i, 65536);
    put32(out, static_cast<std::uint32_t>(block.size()) | 0x80000000u);
    out += block;
  }
  put32(out, 0);
  put32(out, xxh32(content) ^ (corrupt_checksum ? 1u : 0u));
  return out;
}

std::string skippable_frame() {
  std::string out;
  put32(out, 0x184D2A50u);
  put32(out, 3);
  out += "abc";
  return out;
}

std::vector<std::shared_ptr<arrow::RecordBatch>> sample_batches() {
  return {int_batch(0, 100), int_batch(100, 1000), int_batch(1100, 7)};
}

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

std::shared_ptr<arrow::RecordBatch> one_column_batch(std::shared_ptr<arrow::Array> column) {
  auto schema = arrow::schema({arrow::field("c", column->type())});
  const auto rows = column->length();
  return arrow::RecordBatch::Make(schema, rows, {std::move(column)});
}

// Little-endian bytes of each value, back to back.
template <class Int>
std::string le_bytes(std::initializer_list<Int> values) {
  std::string out;
  for (Int v : values) {
    for (std::size_t i = 0; i < sizeof(Int); ++i) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
    }
  }
  return out;
}

// `bytes` with every occurrence of `from` replaced by `to` (same length);
// `expected` occurrences must be found, or the fixture is not what the test
// thinks it is.
std::string patched(std::string bytes, const std::string& from, const std::string& to, std::size_t expected = 1) {
  std::size_t found = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + from.size())) {
    bytes.replace(at, to.size(), to);
    ++found;
  }
  if (found != expected) {
    throw std::runtime_error("fixture: pattern found " + std::to_string(found) + " times");
  }
  return bytes;
}

TEST(ArrowParser, DecodesEveryFramingToTheSameBatches) {
  const auto batches = sample_batches();
  const std::string plain = ipc_stream(batches);
  // Cuts inside messages: the middle of the schema, of the first and of the
  // second record-batch message.
  const std::vector<std::size_t> cuts{plain.size() / 7, plain.size() / 3, plain.size() / 2,
                                      plain.size() * 5 / 6};
  std::vector<std::size_t> every_97;
  for (std::size_t c = 97; c < plain.size(); c += 97) every_97.push_back(c);

  struct Case {
    const char* name;
    std::string bytes;
    bool compressed;
  } cases[] = {
      {"plain stream", plain, false},
      {"one LZ4 frame", lz4_frame(plain), true},
      {"five LZ4 frames split inside messages", lz4_frames(plain, cuts), true},
      {"a frame every 97 bytes", lz4_frames(plain, every_97), true},
      {"stored blocks with a content checksum", stored_frame(plain), true},
      {"stored frame then compressed frame",
       stored_frame(plain.substr(0, plain.size() / 2)) + lz4_frame(plain.substr(plain.size() / 2)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_arrow_ipc(buffer(c.bytes), c.compressed);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_EQ(parsed->size(), batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
      EXPECT_TRUE((*parsed)[i]->Equals(*batches[i])) << "batch " << i;
    }
  }
}

TEST(ArrowParser, UncompressedBatchesPointIntoTheInput) {
  const std::string plain = ipc_stream({int_batch(0, 1000)});
  auto input = buffer(plain);
  auto parsed = parse_arrow_ipc(input, false);
  ASSERT_TRUE(parsed);
  const auto* values = (*parsed)[0]->column(0)->data()->buffers[1]->data();
  EXPECT_GE(values, input->data());
  EXPECT_LT(values, input->data() + input->size());
}

TEST(ArrowParser, SchemaOnlyStreamGivesNoBatchesButKeepsItsSchema) {
  auto schema = arrow::schema({arrow::field("a", arrow::utf8()), arrow::field("b", arrow::int32())});
  const std::string plain = ipc_stream({}, schema);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    auto bytes = compressed ? lz4_frame(plain) : plain;
    auto parsed = parse_arrow_ipc_stream(buffer(bytes), compressed);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_TRUE(parsed->batches.empty());
    ASSERT_TRUE(parsed->schema);
    EXPECT_TRUE(parsed->schema->Equals(*schema));
  }
}

TEST(ArrowParser, RefusesDamagedInputWithTheTwoMessages) {
  const std::string plain = ipc_stream(sample_batches());
  const std::string schema_only = ipc_stream({}, sample_batches()[0]->schema());
  const std::string eos_only("\xff\xff\xff\xff\0\0\0\0", 8);
  const std::string half = plain.substr(0, plain.size() / 2);
  std::string corrupt_batch = plain;
  // Overwrite the first record-batch message (right after the schema
  // message) with garbage.
  for (std::size_t i = schema_only.size(); i < schema_only.size() + 40 && i < corrupt_batch.size(); ++i) {
    corrupt_batch[i] = '\x7f';
  }
  const std::string frame = lz4_frame(plain);
  const std::string stored = stored_frame(plain);
  const std::size_t schema_end = schema_only.size() - 8;  // minus the end-of-stream marker

  constexpr const char* kCreate = "Failed to create Arrow IPC reader: ";
  constexpr const char* kRead = "Failed to read Arrow batches: ";
  struct Case {
    const char* name;
    std::string bytes;
    bool compressed;
    const char* prefix;
    const char* detail;  // expected inside the message, or empty
  } cases[] = {
      {"empty input", "", false, kCreate, ""},
      {"empty input, compressed", "", true, kCreate, ""},
      {"end-of-stream marker only", eos_only, false, kCreate, ""},
      {"plain stream passed as compressed", plain, true, kCreate, ""},
      {"stream cut inside a batch", half, false, kRead, ""},
      {"corrupt record-batch message", corrupt_batch, false, kRead, ""},
      {"LZ4 frame cut short", stored.substr(0, stored.size() - 20), true, kRead, "truncated"},
      {"compressed block cut short", frame.substr(0, frame.size() - 9), true, kCreate, "truncated"},
      {"LZ4 frame cut inside the schema", frame.substr(0, 12), true, kCreate, ""},
      {"wrong content checksum", stored_frame(plain, /*corrupt_checksum=*/true), true, kRead, ""},
      {"skippable frame between data frames",
       lz4_frame(plain.substr(0, schema_end)) + skippable_frame() + lz4_frame(plain.substr(schema_end)), true, kRead,
       "skippable"},
      {"skippable frame after the last frame", frame + skippable_frame(), true, kRead, "skippable"},
      {"garbage after the last frame", frame + "garbage!", true, kRead, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_arrow_ipc(buffer(c.bytes), c.compressed);
    ASSERT_FALSE(parsed) << "parsed " << parsed->size() << " batches";
    EXPECT_EQ(parsed.error().kind, ErrorKind::Internal);
    EXPECT_FALSE(parsed.error().retryable);
    EXPECT_TRUE(parsed.error().message.starts_with(c.prefix)) << parsed.error().message;
    EXPECT_NE(parsed.error().message.find(c.detail), std::string::npos) << parsed.error().message;
  }
}

TEST(ArrowParser, MultiFrameReaderEdges) {
  const std::string content = "hello, frames";
  auto reader = MultiFrameLz4Reader::Make(buffer(lz4_frame(content.substr(0, 5)) + lz4_frame(content.substr(5))))
                    .ValueOrDie();
  char out[64];
  EXPECT_EQ(reader->Read(0, out).ValueOrDie(), 0);
  EXPECT_EQ(reader->Tell().ValueOrDie(), 0);
  auto n = reader->Read(sizeof(out), out).ValueOrDie();
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), content);
  EXPECT_EQ(reader->Read(sizeof(out), out).ValueOrDie(), 0);
  EXPECT_EQ(reader->Read(sizeof(out), out).ValueOrDie(), 0);
}

// Offsets inside a batch are trusted by every consumer (rendering, the C
// data interface, pyarrow): one past the data it indexes would hand out
// neighbouring memory as a value. The last offset of each array is in
// bounds in every case, so only a check of every offset finds the damage.
TEST(ArrowParser, RefusesOffsetsPastTheirData) {
  const auto strings = one_column_batch(from_json(arrow::utf8(), R"(["abc", "defg"])"));
  const auto list_of_strings =
      one_column_batch(from_json(arrow::list(arrow::utf8()), R"([["abc", "defg"]])"));
  const auto string_map = one_column_batch(
      from_json(arrow::map(arrow::utf8(), arrow::utf8()), R"([[["abc", "x"], ["defg", "yz"]]])"));
  const auto list_of_ints = one_column_batch(from_json(arrow::list(arrow::int64()), "[[1, 2], [3]]"));
  // Columns whose values full validation judges are checked as their bytes
  // (see the next test): their offsets and indices still are.
  const auto large_strings = one_column_batch(from_json(arrow::large_utf8(), R"(["abc", "defg"])"));
  const auto list_of_decimals =
      one_column_batch(from_json(arrow::list(arrow::decimal128(5, 2)), R"([["1.00", "2.00"], ["3.00"]])"));
  const auto date_and_text = one_column_batch(
      from_json(arrow::struct_({arrow::field("d", arrow::date64()), arrow::field("s", arrow::utf8())}),
                R"([{"d": 86400000, "s": "abc"}, {"d": 0, "s": "defg"}])"));
  const auto dictionary = one_column_batch(
      arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                         from_json(arrow::int32(), "[2, 0, 1, 2]"),
                                         from_json(arrow::utf8(), R"(["x", "yy", "zzz"])"))
          .ValueOrDie());
  // Type ids 0, 0, 0, 1 with offsets 0, 1, 2, 0: the ints child holds 3 values.
  const auto dense_union = one_column_batch(
      arrow::DenseUnionArray::Make(*from_json(arrow::int8(), "[0, 0, 0, 1]"),
                                   *from_json(arrow::int32(), "[0, 1, 2, 0]"),
                                   {from_json(arrow::int64(), "[10, 11, 12]"),
                                    from_json(arrow::utf8(), R"(["u"])")},
                                   {"i", "s"}, {0, 1})
          .ValueOrDie());
  const auto sparse_union = one_column_batch(
      arrow::SparseUnionArray::Make(*from_json(arrow::int8(), "[5, 7, 7, 5]"),
                                    {from_json(arrow::int64(), "[1, 2, 3, 4]"),
                                     from_json(arrow::float64(), "[1, 2, 3, 4]")},
                                    {"i", "f"}, {5, 7})
          .ValueOrDie());
  // Offsets 0, 3, 7 of the 7 bytes "abcdefg".
  const std::string abc_defg = le_bytes<std::int32_t>({0, 3, 7});

  constexpr const char* kOffset = "Offset invariant failure";
  struct Case {
    const char* name;
    std::string plain;
    const char* detail;  // Arrow's words for the damage
  } cases[] = {
      {"string column, middle offset 4096",
       patched(ipc_stream({strings}), abc_defg, le_bytes<std::int32_t>({0, 4096, 7})), kOffset},
      {"string column, offsets going backwards",
       patched(ipc_stream({strings}), abc_defg, le_bytes<std::int32_t>({0, 9, 7})), kOffset},
      {"list<string>, child offset 4096",
       patched(ipc_stream({list_of_strings}), abc_defg, le_bytes<std::int32_t>({0, 4096, 7})), kOffset},
      {"list<string>, child offset 2^30",
       patched(ipc_stream({list_of_strings}), abc_defg, le_bytes<std::int32_t>({0, 1 << 30, 7})), kOffset},
      {"map<string,string>, key offset 4096",
       patched(ipc_stream({string_map}), abc_defg, le_bytes<std::int32_t>({0, 4096, 7})), kOffset},
      {"map<string,string>, value offset 2^30",
       patched(ipc_stream({string_map}), le_bytes<std::int32_t>({0, 1, 3}), le_bytes<std::int32_t>({0, 1 << 30, 3})),
       kOffset},
      {"list<int64>, offset past the values",
       patched(ipc_stream({list_of_ints}), le_bytes<std::int32_t>({0, 2, 3}), le_bytes<std::int32_t>({0, 4096, 3})),
       kOffset},
      {"large_string column, middle offset 4096",
       patched(ipc_stream({large_strings}), le_bytes<std::int64_t>({0, 3, 7}), le_bytes<std::int64_t>({0, 4096, 7})),
       kOffset},
      {"list<decimal128>, offset past the values",
       patched(ipc_stream({list_of_decimals}), le_bytes<std::int32_t>({0, 2, 3}),
               le_bytes<std::int32_t>({0, 4096, 3})),
       kOffset},
      {"struct<date64, string>, child offset 4096",
       patched(ipc_stream({date_and_text}), abc_defg, le_bytes<std::int32_t>({0, 4096, 7})), kOffset},
      {"dictionary<int32, string>, index 1000 of 3 values",
       patched(ipc_stream({dictionary}), le_bytes<std::int32_t>({2, 0, 1, 2}),
               le_bytes<std::int32_t>({2, 1000, 1, 2})),
       "Dictionary indices invalid"},
      {"dictionary<int32, string>, index -1",
       patched(ipc_stream({dictionary}), le_bytes<std::int32_t>({2, 0, 1, 2}), le_bytes<std::int32_t>({2, -1, 1, 2})),
       "Dictionary indices invalid"},
      {"dense union, offset past its child",
       patched(ipc_stream({dense_union}), le_bytes<std::int32_t>({0, 1, 2, 0}),
               le_bytes<std::int32_t>({0, 1, 4096, 0})),
       "offset larger than child length"},
      {"sparse union, undeclared type id",
       patched(ipc_stream({sparse_union}), std::string("\x05\x07\x07\x05", 4), std::string("\x05\x07\x7f\x05", 4)),
       "invalid type id"},
  };
  for (const auto& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", LZ4" : ", plain"));
      auto parsed = parse_arrow_ipc(buffer(compressed ? lz4_frame(c.plain) : c.plain), compressed);
      if (parsed) {
        // Not printed: the values would be read out of bounds.
        ADD_FAILURE() << "damaged batch accepted";
        continue;
      }
      EXPECT_EQ(parsed.error().kind, ErrorKind::Internal);
      EXPECT_TRUE(parsed.error().message.starts_with("Failed to read Arrow batches: batch 0 is invalid Arrow data: "))
          << parsed.error().message;
      EXPECT_NE(parsed.error().message.find(c.detail), std::string::npos) << parsed.error().message;
    }
  }
  // The fixtures are sound apart from the patched bytes.
  for (const auto& batch : {strings, list_of_strings, string_map, list_of_ints, large_strings, list_of_decimals,
                            date_and_text, dictionary, dense_union, sparse_union}) {
    auto parsed = parse_arrow_ipc(buffer(ipc_stream({batch})), false);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_TRUE((*parsed)[0]->Equals(*batch));
  }
}

template <class Builder, class Value>
std::shared_ptr<arrow::Array> decimals(std::shared_ptr<arrow::DataType> type, Value value) {
  Builder builder(std::move(type));
  if (!builder.Append(value).ok() || !builder.AppendNull().ok()) throw std::runtime_error("fixture");
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> texts(const std::shared_ptr<arrow::DataType>& type,
                                    std::initializer_list<std::string_view> values) {
  std::unique_ptr<arrow::ArrayBuilder> builder = arrow::MakeBuilder(type).ValueOrDie();
  for (auto v : values) {
    arrow::Status st = type->id() == arrow::Type::STRING
                           ? static_cast<arrow::StringBuilder&>(*builder).Append(v)
                           : static_cast<arrow::LargeStringBuilder&>(*builder).Append(v);
    if (!st.ok()) throw std::runtime_error("fixture");
  }
  return builder->Finish().ValueOrDie();
}

// A value outside its type's meaning cannot reach outside its buffers: it is
// handed out as received, as Arrow's own readers do, and renders.
TEST(ArrowParser, HandsOutValuesOutsideTheirTypesMeaning) {
  const std::string not_utf8("\xff\xfe", 2);
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> column;
    const char* json;  // the JSON text of row 0, or null when not rendered
  } cases[] = {
      {"date64 that is not a whole day", from_json(arrow::date64(), "[213620221665533, null]"),
       R"("8739-05-11")"},
      {"time32[s] past the end of the day", from_json(arrow::time32(arrow::TimeUnit::SECOND), "[86400, -1]"), nullptr},
      {"time32[ms] before the day", from_json(arrow::time32(arrow::TimeUnit::MILLI), "[-1]"), nullptr},
      {"time64[us] past the end of the day", from_json(arrow::time64(arrow::TimeUnit::MICRO), "[86400000000]"),
       nullptr},
      {"time64[ns] before the day", from_json(arrow::time64(arrow::TimeUnit::NANO), "[-5]"), nullptr},
      {"decimal32(3, 2) of 5 digits", decimals<arrow::Decimal32Builder>(arrow::decimal32(3, 2), arrow::Decimal32(12810)),
       nullptr},
      {"decimal64(3, 2) of 5 digits", decimals<arrow::Decimal64Builder>(arrow::decimal64(3, 2), arrow::Decimal64(12810)),
       nullptr},
      {"decimal128(3, 2) of 5 digits",
       decimals<arrow::Decimal128Builder>(arrow::decimal128(3, 2), arrow::Decimal128(12810)), "128.10"},
      {"decimal256(37, 5) of 40 digits",
       decimals<arrow::Decimal256Builder>(arrow::decimal256(37, 5),
                                          arrow::Decimal256::FromString("1234567890123456789012345678901234567890")
                                              .ValueOrDie()),
       "12345678901234567890123456789012345.67890"},
      {"string that is not UTF-8", texts(arrow::utf8(), {"ok", not_utf8}), R"("ok")"},
      {"large_string that is not UTF-8", texts(arrow::large_utf8(), {not_utf8}), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"list<date64> holding a part of a day", from_json(arrow::list(arrow::date64()), "[[1, 86400000], null]"),
       R"(["1970-01-01","1970-01-02"])"},
      {"map<string, decimal128(3, 2)> with a key that is not UTF-8 and a wide value",
       arrow::MapArray::FromArrays(from_json(arrow::int32(), "[0, 1]"), texts(arrow::utf8(), {not_utf8}),
                                   decimals<arrow::Decimal128Builder>(arrow::decimal128(3, 2), arrow::Decimal128(-99999))
                                       ->Slice(0, 1))
           .ValueOrDie(),
       "{\"\xEF\xBF\xBD\xEF\xBF\xBD\":-999.99}"},
      {"dictionary of text that is not UTF-8",
       arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                          from_json(arrow::int8(), "[1, 0]"), texts(arrow::utf8(), {"a", not_utf8}))
           .ValueOrDie(),
       nullptr},
  };
  for (const auto& c : cases) {
    const auto batch = one_column_batch(c.column);
    SCOPED_TRACE(c.name);
    // Arrow's full validation refuses each of them.
    ASSERT_FALSE(batch->ValidateFull().ok()) << "the fixture holds no value outside its type's meaning";
    const std::string plain = ipc_stream({batch});
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(compressed ? "LZ4" : "plain");
      auto parsed = parse_arrow_ipc(buffer(compressed ? lz4_frame(plain) : plain), compressed);
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      ASSERT_EQ(parsed->size(), 1u);
      const auto& got = *(*parsed)[0];
      EXPECT_TRUE(got.Equals(*batch)) << got.ToString();
      EXPECT_TRUE(validate_layout(got).ok());
      if (c.json) {
        std::string text;
        ASSERT_TRUE(post_processor::to_json_text(text, *got.column(0), 0, *got.schema()->field(0)));
        EXPECT_EQ(text, c.json);
      }
    }
  }
}

// A message that declares more bytes than the LZ4 frames behind it can
// decode to is refused before anything of that size is allocated.
TEST(ArrowParser, RefusesDeclaredLengthsTheFramesCannotHold) {
  // 1000 zeros: the batch message declares an 8000-byte body (and an
  // 8000-byte values buffer), the only int64 8000 in the stream, and the
  // stream compresses to a few hundred bytes.
  auto zeros = arrow::MakeArrayFromScalar(arrow::Int64Scalar(0), 1000).ValueOrDie();
  const std::string plain = ipc_stream({arrow::RecordBatch::Make(int_batch(0, 1)->schema(), 1000, {zeros})});
  const std::string body_8000 = le_bytes<std::int64_t>({8000});
  const std::string schema_message = ipc_stream({}, int_batch(0, 1)->schema());
  // The batch message's length prefix follows the schema message's
  // continuation marker, length and metadata.
  const std::size_t batch_prefix = schema_message.size() - 8;
  std::string long_metadata = plain;
  long_metadata.replace(batch_prefix + 4, 4, le_bytes<std::int32_t>({0x7FFFFFF0}));

  struct Case {
    const char* name;
    std::string plain;
  } cases[] = {
      {"body of 3,377,699,720,542,272 bytes",
       patched(plain, body_8000, le_bytes<std::int64_t>({3'377'699'720'542'272}), 2)},
      {"body of 256 MiB", patched(plain, body_8000, le_bytes<std::int64_t>({256 << 20}), 2)},
      {"metadata of 2 GiB", long_metadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = lz4_frame(c.plain);
    ASSERT_LT(frame.size(), 1000u);
    auto parsed = parse_arrow_ipc(buffer(frame), true);
    ASSERT_FALSE(parsed) << "parsed " << parsed->size() << " batches";
    EXPECT_EQ(parsed.error().kind, ErrorKind::Internal);
    EXPECT_TRUE(parsed.error().message.starts_with("Failed to read Arrow batches: ")) << parsed.error().message;
    EXPECT_NE(parsed.error().message.find("the declared length is damaged"), std::string::npos)
        << parsed.error().message;
  }
}

// Realignment must wait for validation: realigning a batch counts the nulls
// of a bitmap with no declared count, over the declared length.
TEST(ArrowParser, MisalignedDamagedBitmapIsRefusedBeforeItIsRead) {
  // Node {length 3, null count 1} becomes {length 2^20, unknown null count},
  // batch length too: the 1-byte bitmap would be read for 2^20 bits.
  const std::string plain = ipc_stream({one_column_batch(from_json(arrow::int32(), "[7, null, 9]"))});
  std::string damaged = patched(plain, le_bytes<std::int64_t>({3, 1}), le_bytes<std::int64_t>({1 << 20, -1}));
  damaged = patched(damaged, le_bytes<std::int64_t>({3}), le_bytes<std::int64_t>({1 << 20}));
  for (std::size_t shift : {0u, 1u, 4u}) {
    SCOPED_TRACE("input " + std::to_string(shift) + " bytes past 8-byte alignment");
    auto storage = buffer(std::string(8 + shift, '\0') + damaged);
    auto parsed = parse_arrow_ipc(arrow::SliceBuffer(storage, static_cast<std::int64_t>(8 + shift)), false);
    ASSERT_FALSE(parsed) << "accepted";
    EXPECT_TRUE(parsed.error().message.starts_with("Failed to read Arrow batches: ")) << parsed.error().message;
  }
}

// A Null-typed column is its row count alone: the count is believed only as
// far as the stream's bytes could hold a bit per row, above a floor that any
// real batch of nulls stays under.
TEST(ArrowParser, RefusesRowCountsNoDataBacks) {
  auto nulls = [](std::int64_t rows) {
    auto schema = arrow::schema({arrow::field("n", arrow::null())});
    return arrow::RecordBatch::Make(schema, rows, {std::make_shared<arrow::NullArray>(rows)});
  };
  struct Case {
    const char* name;
    std::int64_t rows;
    bool accepted;
  } cases[] = {
      {"a million nulls", 1'000'000, true},
      {"2^24 nulls", std::int64_t{1} << 24, true},
      {"2^24 + 1 nulls", (std::int64_t{1} << 24) + 1, false},
      // The writer stops at 2^31 rows; the count is patched in (batch length,
      // the column's node length and null count).
      {"2^52 nulls", std::int64_t{1} << 52, false},
  };
  const std::int64_t written_max = std::int64_t{1} << 30;
  for (const auto& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", LZ4" : ", plain"));
      const std::string plain =
          c.rows <= written_max ? ipc_stream({nulls(c.rows)})
                                : patched(ipc_stream({nulls(written_max)}), le_bytes<std::int64_t>({written_max}),
                                          le_bytes<std::int64_t>({c.rows}), 3);
      auto parsed = parse_arrow_ipc(buffer(compressed ? lz4_frame(plain) : plain), compressed);
      if (c.accepted) {
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ((*parsed)[0]->num_rows(), c.rows);
        continue;
      }
      ASSERT_FALSE(parsed) << "accepted";
      EXPECT_EQ(parsed.error().kind, ErrorKind::Internal);
      EXPECT_TRUE(parsed.error().message.starts_with("Failed to read Arrow batches: batch 0 declares "))
          << parsed.error().message;
      EXPECT_NE(parsed.error().message.find("the row count is damaged"), std::string::npos) << parsed.error().message;
    }
  }
}

// Typed consumers load values through aligned pointers, so a stream whose
// bodies sit at an odd address is realigned; aligned input stays zero-copy.
TEST(ArrowParser, MisalignedInputGivesAlignedColumns) {
  auto schema = arrow::schema({arrow::field("d", arrow::float64()), arrow::field("l", arrow::list(arrow::float64())),
                               arrow::field("t", arrow::timestamp(arrow::TimeUnit::SECOND)),
                               arrow::field("s", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(
      schema, 2,
      {from_json(arrow::float64(), "[0.5, -2.25]"), from_json(arrow::list(arrow::float64()), "[[1.5, 2.5], [3.5]]"),
       from_json(arrow::timestamp(arrow::TimeUnit::SECOND), "[951782400, 0]"), from_json(arrow::utf8(), R"(["a", "bc"])")});
  const std::string plain = ipc_stream({batch});
  for (std::size_t shift : {1u, 3u, 4u}) {
    SCOPED_TRACE("input at an address " + std::to_string(shift) + " past 8-byte alignment");
    auto storage = buffer(std::string(8 + shift, '\0') + plain);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(storage->data()) % 8, 0u);
    auto input = arrow::SliceBuffer(storage, static_cast<std::int64_t>(8 + shift));
    auto parsed = parse_arrow_ipc(input, false);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_EQ(parsed->size(), 1u);
    const auto& got = *(*parsed)[0];
    std::vector<bool> needs_alignment;
    EXPECT_TRUE(arrow::util::CheckAlignment(got, arrow::util::kValueAlignment, &needs_alignment));
    EXPECT_TRUE(got.Equals(*batch));
    std::string text;
    ASSERT_TRUE(post_processor::to_json_text(text, *got.column(1), 0, *schema->field(1)));
    EXPECT_EQ(text, "[1.5,2.5]");
  }
}

// Arrow makes each parameter-free type (utf8(), binary(), int64(), ...) once
// per process, on first use, behind a guard inside libarrow that the thread
// sanitizer cannot see. Here threads run the first parses of the process at
// once: each makes or first meets those types (the IPC reader for the schema,
// the validation for its relabelled types), so the sanitizer reports a race
// unless something it does see orders the first use before every other.
// Only meaningful under the thread sanitizer, and only as the first parses of
// a process: ctest runs each test in a process of its own.
TEST(ArrowParserFirstUse, ThreadsMakeTheFirstParsesOfTheProcessAtOnce) {
  // Every type is made directly, never through Arrow's shared instances, so
  // that the threads below are the first to ask for those.
  const auto text = std::make_shared<arrow::StringType>();
  const auto schema = arrow::schema({
      arrow::field("string", text),
      arrow::field("large_string", std::make_shared<arrow::LargeStringType>()),
      arrow::field("string_view", std::make_shared<arrow::StringViewType>()),
      arrow::field("date64", std::make_shared<arrow::Date64Type>()),
      arrow::field("time32", std::make_shared<arrow::Time32Type>(arrow::TimeUnit::MILLI)),
      arrow::field("time64", std::make_shared<arrow::Time64Type>(arrow::TimeUnit::MICRO)),
      arrow::field("decimal", std::make_shared<arrow::Decimal128Type>(5, 2)),
      arrow::field("int64", std::make_shared<arrow::Int64Type>()),
      arrow::field("dictionary", std::make_shared<arrow::DictionaryType>(std::make_shared<arrow::Int8Type>(), text)),
      arrow::field("list", std::make_shared<arrow::ListType>(text)),
  });
  const auto batch = arrow::RecordBatch::Make(
      schema, 2,
      {from_json(schema->field(0)->type(), R"(["a", null])"), from_json(schema->field(1)->type(), R"(["bc", "d"])"),
       from_json(schema->field(2)->type(), R"(["a string longer than twelve bytes", "e"])"),
       from_json(schema->field(3)->type(), "[86400000, null]"), from_json(schema->field(4)->type(), "[1000, 2]"),
       from_json(schema->field(5)->type(), "[3, null]"), from_json(schema->field(6)->type(), R"(["1.25", "-3.00"])"),
       from_json(schema->field(7)->type(), "[7, 8]"),
       arrow::json::DictArrayFromJSONString(schema->field(8)->type(), "[1, 0]", R"(["x", "y"])").ValueOrDie(),
       from_json(schema->field(9)->type(), R"([["f", null], []])")});
  const std::string plain = ipc_stream({batch});
  const std::string compressed = lz4_frame(plain);

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::optional<Result<std::vector<std::shared_ptr<arrow::RecordBatch>>>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool lz4 = t % 2 == 1;
      auto input = buffer(lz4 ? compressed : plain);
      start.arrive_and_wait();
      results[t] = parse_arrow_ipc(std::move(input), lz4);
    });
  }
  for (auto& thread : threads) thread.join();
  // Compared only here: Arrow caches a type's fingerprint on first
  // comparison, unseen by the sanitizer too.
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const auto& parsed = *results[t];
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE((*parsed)[0]->Equals(*batch)) << (*parsed)[0]->ToString();
  }
}

}  // namespace
}  // namespace quarn::reader::ipc

#include "reader/ipc/arrow_parser.h"

#include <cstring>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>
#include <arrow/util/align_util.h>
#include <fmt/format.h>

namespace quarn::reader {

std::string_view to_string(CompressionCodec codec) noexcept {
  return codec == CompressionCodec::Lz4Frame ? "Lz4Frame" : "None";
}

}  // namespace quarn::reader

namespace quarn::reader::ipc {

namespace {

constexpr std::uint32_t kSkippableMagicMask = 0xFFFFFFF0u;
constexpr std::uint32_t kSkippableMagicBase = 0x184D2A50u;

// An LZ4 sequence turns at most 255 output bytes out of each input byte
// (a match length grows by 255 per extra length byte), so no input decodes
// to more than this many times its size.
constexpr std::uint64_t kMaxLz4Expansion = 255;
// Output the frame decoder may hold back from bytes it has already consumed:
// at most one block, and a block is at most 4 MiB.
constexpr std::uint64_t kMaxLz4BlockBytes = 4u << 20;

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

QuarnError internal_error(std::string message) {
  auto e = QuarnError::internal();
  e.message = std::move(message);
  return e;
}

arrow::Status drain(arrow::io::InputStream& source) {
  std::uint8_t scratch[8192];
  while (true) {
    ARROW_ASSIGN_OR_RAISE(int64_t n, source.Read(sizeof(scratch), scratch));
    if (n == 0) return arrow::Status::OK();
  }
}

// Decoded message bodies become the columns handed to the caller. They come
// from the C library's allocator rather than Arrow's default pool: the
// default (mimalloc) gives each large body fresh memory that the kernel must
// zero on first touch, which cost about a third of the CPU time of a large
// LZ4 result, and peak memory with it. They are not advised for huge pages:
// on virtual machines whose host takes back the guest's free memory, a fresh
// huge page cost four times as much to fault in as its 4 KiB pages, which
// outweighed the fewer faults. Every buffer frees itself into the pool it
// came from, so mixing pools with the caller's is safe.
arrow::MemoryPool* decoded_data_pool() { return arrow::system_memory_pool(); }

// The parameter-free types layout_type() relabels to.
struct LayoutTypes {
  std::shared_ptr<arrow::DataType> int32, int64, binary, large_binary, binary_view;
};

// Arrow makes each parameter-free type (int64(), utf8(), ...), the CPU device
// and the CPU memory manager once per process, on first use, behind a
// function-local static inside libarrow. libarrow is not built with the
// thread sanitizer, so its guards are invisible to it: when two threads make
// the first parses of a process at once, one allocates such an object, the
// other finds it made and reads it, and the sanitizer sees no order between
// the two and reports a race that the guard in fact prevents. Every parse and
// validation first passes this guard, which the sanitizer sees like all of
// this library's code: whichever thread arrives first makes all of them here,
// and every other thread waits for it. The IPC reader hands out the same shared
// types for a schema's columns; the parameterised ones (fixed_size_binary(n),
// time32(unit), ...) are made fresh on each call and share nothing.
const LayoutTypes& arrow_shared_objects() {
  static const LayoutTypes types = [] {
    using Factory = const std::shared_ptr<arrow::DataType>& (*)();
    for (Factory make : {&arrow::null, &arrow::boolean, &arrow::int8, &arrow::int16, &arrow::int32, &arrow::int64,
                         &arrow::uint8, &arrow::uint16, &arrow::uint32, &arrow::uint64, &arrow::float16,
                         &arrow::float32, &arrow::float64, &arrow::utf8, &arrow::utf8_view, &arrow::large_utf8,
                         &arrow::binary, &arrow::binary_view, &arrow::large_binary, &arrow::date32,
                         &arrow::date64}) {
      make();
    }
    // Makes the CPU device and the default memory pool with it.
    (void)arrow::default_cpu_memory_manager();
    return LayoutTypes{arrow::int32(), arrow::int64(), arrow::binary(), arrow::large_binary(),
                       arrow::binary_view()};
  }();
  return types;
}

}  // namespace

void make_shared_arrow_objects() { (void)arrow_shared_objects(); }

namespace {

// Memory safety of a decoded batch. The IPC reader checks buffer sizes
// against the message but trusts every value inside them, and Validate()
// sees only the first and last offset of an array. Consumers index child
// arrays and value data through every offset, dictionary index, union type
// id and run end, unchecked, so all of them, in every nested array, must be
// in bounds before a batch leaves the parser: Arrow's full validation, O(rows).
//
// The full validation also judges values that cannot reach outside their
// buffers: a date64 that is not a whole day, a time of day outside one day, a
// decimal wider than its precision, text that is not UTF-8. Such values are
// data (Arrow's own readers hand them out), so they are validated under the
// type with the same buffers and no meaning: date64 and time64 as int64,
// time32 as int32, decimals as fixed-size binary of their width, strings as
// binary. Nothing downstream needs the meaning for memory safety: renderers
// decode text with bounds and replace what is not UTF-8, and dates and
// decimals are printed from any bit pattern.
//
// The type with `type`'s layout and none of those value rules; `type` itself
// (the same pointer) when no part of it carries one.
std::shared_ptr<arrow::DataType> layout_type(const std::shared_ptr<arrow::DataType>& type) {
  const LayoutTypes& shared = arrow_shared_objects();
  switch (type->id()) {
    case arrow::Type::DATE64:
    case arrow::Type::TIME64:
      return shared.int64;
    case arrow::Type::TIME32:
      return shared.int32;
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256:
      return arrow::fixed_size_binary(static_cast<const arrow::DecimalType&>(*type).byte_width());
    case arrow::Type::STRING:
      return shared.binary;
    case arrow::Type::LARGE_STRING:
      return shared.large_binary;
    case arrow::Type::STRING_VIEW:
      return shared.binary_view;
    case arrow::Type::EXTENSION: {
      auto storage = static_cast<const arrow::ExtensionType&>(*type).storage_type();
      auto layout = layout_type(storage);
      return layout == storage ? type : layout;
    }
    case arrow::Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryType&>(*type);
      auto values = layout_type(dict.value_type());
      if (values == dict.value_type()) return type;
      return arrow::dictionary(dict.index_type(), std::move(values), dict.ordered());
    }
    default:
      break;
  }
  if (type->num_fields() == 0) return type;
  arrow::FieldVector fields;
  bool changed = false;
  for (const auto& field : type->fields()) {
    auto layout = layout_type(field->type());
    changed = changed || layout != field->type();
    fields.push_back(layout == field->type() ? field : field->WithType(std::move(layout)));
  }
  if (!changed) return type;
  switch (type->id()) {
    case arrow::Type::STRUCT:
      return arrow::struct_(std::move(fields));
    case arrow::Type::LIST:
      return arrow::list(std::move(fields[0]));
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(std::move(fields[0]));
    case arrow::Type::LIST_VIEW:
      return arrow::list_view(std::move(fields[0]));
    case arrow::Type::LARGE_LIST_VIEW:
      return arrow::large_list_view(std::move(fields[0]));
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(std::move(fields[0]),
                                    static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case arrow::Type::MAP: {
      auto map = arrow::MapType::Make(std::move(fields[0]),
                                      static_cast<const arrow::MapType&>(*type).keys_sorted());
      return map.ok() ? *map : type;
    }
    case arrow::Type::SPARSE_UNION:
      return arrow::sparse_union(std::move(fields), static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::DENSE_UNION:
      return arrow::dense_union(std::move(fields), static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::RUN_END_ENCODED:
      return arrow::run_end_encoded(static_cast<const arrow::RunEndEncodedType&>(*type).run_end_type(),
                                    fields[1]->type());
    default:
      // A container this list does not know keeps its type: its values are
      // judged too, which may refuse odd ones but never lets damage through.
      return type;
  }
}

// `data` (its children and dictionary too) relabelled with `layout`, a type
// layout_type() made from `data`'s type: same buffers, nothing copied.
std::shared_ptr<arrow::ArrayData> with_layout_type(const std::shared_ptr<arrow::ArrayData>& data,
                                                   const std::shared_ptr<arrow::DataType>& layout) {
  if (!data || data->type == layout) return data;
  auto out = data->Copy();
  out->type = layout;
  // A child count that disagrees with the type is left as it is, for the
  // validation to refuse.
  const auto fields = static_cast<std::size_t>(layout->num_fields());
  for (std::size_t i = 0; i < out->child_data.size() && i < fields; ++i) {
    out->child_data[i] = with_layout_type(out->child_data[i], layout->field(static_cast<int>(i))->type());
  }
  if (out->dictionary && layout->id() == arrow::Type::DICTIONARY) {
    out->dictionary =
        with_layout_type(out->dictionary, static_cast<const arrow::DictionaryType&>(*layout).value_type());
  }
  return out;
}

}  // namespace

MultiFrameLz4Reader::MultiFrameLz4Reader(std::shared_ptr<arrow::Buffer> data,
                                         std::unique_ptr<arrow::util::Codec> codec,
                                         std::shared_ptr<arrow::util::Decompressor> decompressor)
    : data_(std::move(data)), codec_(std::move(codec)), decompressor_(std::move(decompressor)) {
  next_ = data_->data();
  remaining_ = static_cast<std::uint64_t>(data_->size());
}

arrow::Result<std::shared_ptr<MultiFrameLz4Reader>> MultiFrameLz4Reader::Make(
    std::shared_ptr<arrow::Buffer> data) {
  ARROW_ASSIGN_OR_RAISE(auto codec, arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME));
  ARROW_ASSIGN_OR_RAISE(auto decompressor, codec->MakeDecompressor());
  return std::shared_ptr<MultiFrameLz4Reader>(
      new MultiFrameLz4Reader(std::move(data), std::move(codec), std::move(decompressor)));
}

arrow::Result<int64_t> MultiFrameLz4Reader::Read(int64_t nbytes, void* out) {
  if (closed_) return arrow::Status::Invalid("[multi-frame-lz4] stream is closed");
  auto* dst = static_cast<std::uint8_t*>(out);
  int64_t written = 0;
  while (written < nbytes) {
    if (!in_frame_) {
      if (remaining_ == 0) break;
      // The frame decoder would silently skip a skippable frame; a result
      // body never carries one, so it is treated as damage.
      if (remaining_ >= 4 && (load_le32(next_) & kSkippableMagicMask) == kSkippableMagicBase) {
        return arrow::Status::IOError(fmt::format(
            "[multi-frame-lz4] skippable LZ4 frame refused with {} bytes remaining", remaining_));
      }
      ARROW_RETURN_NOT_OK(decompressor_->Reset());
      in_frame_ = true;
    }
    ARROW_ASSIGN_OR_RAISE(auto r, decompressor_->Decompress(static_cast<int64_t>(remaining_), next_,
                                                          nbytes - written, dst + written));
    next_ += r.bytes_read;
    remaining_ -= static_cast<std::uint64_t>(r.bytes_read);
    written += r.bytes_written;
    if (decompressor_->IsFinished()) {
      // The frame's end mark (and content checksum, when declared) was read;
      // the decoder never reads past it, so the next frame starts at next_.
      in_frame_ = false;
      continue;
    }
    if (r.bytes_read == 0 && r.bytes_written == 0) {
      if (remaining_ == 0) {
        return arrow::Status::IOError("[multi-frame-lz4] LZ4 frame truncated: input ended inside a frame");
      }
      return arrow::Status::IOError(fmt::format(
          "[multi-frame-lz4] LZ4 decoder stalled with {} bytes remaining", remaining_));
    }
  }
  position_ += written;
  return written;
}

std::uint64_t MultiFrameLz4Reader::max_remaining_output() const {
  const std::uint64_t held = in_frame_ ? kMaxLz4BlockBytes : 0;
  if (remaining_ > (UINT64_MAX - held) / kMaxLz4Expansion) return UINT64_MAX;
  return remaining_ * kMaxLz4Expansion + held;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> MultiFrameLz4Reader::Read(int64_t nbytes) {
  // The IPC reader asks for whole messages and bodies at the lengths the
  // stream declares; a damaged length must not become an allocation the
  // frames could never fill.
  if (nbytes > 0 && static_cast<std::uint64_t>(nbytes) > max_remaining_output()) {
    return arrow::Status::IOError(fmt::format(
        "[multi-frame-lz4] the stream declares a {}-byte message part at decoded offset {}, but the {} "
        "compressed bytes left decode to at most {} bytes: the declared length is damaged",
        nbytes, position_, remaining_, max_remaining_output()));
  }
  ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(nbytes, decoded_data_pool()));
  ARROW_ASSIGN_OR_RAISE(int64_t n, Read(nbytes, buffer->mutable_data()));
  if (n < nbytes) ARROW_RETURN_NOT_OK(buffer->Resize(n, /*shrink_to_fit=*/false));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

arrow::Status MultiFrameLz4Reader::Close() {
  closed_ = true;
  return arrow::Status::OK();
}

arrow::Status validate_layout(const arrow::RecordBatch& batch) {
  arrow_shared_objects();
  // Column count, lengths and types against the schema, and each array's
  // structure (buffer sizes, child counts), before any value is read.
  ARROW_RETURN_NOT_OK(batch.Validate());
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& type = batch.schema()->field(i)->type();
    auto layout = layout_type(type);
    auto column = layout == type ? batch.column(i) : arrow::MakeArray(with_layout_type(batch.column_data(i), layout));
    arrow::Status st = column->ValidateFull();
    if (!st.ok()) return st.WithMessage("In column ", i, " (", type->ToString(), "): ", st.message());
  }
  return arrow::Status::OK();
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> parse_arrow_ipc(
    std::shared_ptr<arrow::Buffer> data, bool compressed) {
  QUARN_ASSIGN_OR_RETURN(auto parsed, parse_arrow_ipc_stream(std::move(data), compressed));
  return std::move(parsed.batches);
}

// Rows a batch may declare beyond what its bytes could encode (all-null
// batches): well above any batch size a server sends.
constexpr std::int64_t kMaxRowsWithoutData = std::int64_t{1} << 24;

Result<ParsedIpcStream> parse_arrow_ipc_stream(std::shared_ptr<arrow::Buffer> data, bool compressed) {
  // Before the IPC reader makes the schema's types (see arrow_shared_objects).
  arrow_shared_objects();
  if (!data) data = std::make_shared<arrow::Buffer>(nullptr, 0);
  std::shared_ptr<arrow::io::InputStream> source;
  std::shared_ptr<MultiFrameLz4Reader> lz4_source;
  if (compressed) {
    auto lz4 = MultiFrameLz4Reader::Make(data);
    if (!lz4.ok()) {
      return fail(internal_error(
          fmt::format("Failed to create Arrow IPC reader: {}", lz4.status().ToString())));
    }
    lz4_source = std::move(lz4).ValueUnsafe();
    source = lz4_source;
  } else {
    // Zero-copy: message bodies become slices of `data`.
    source = std::make_shared<arrow::io::BufferReader>(data);
  }

  arrow::ipc::IpcReadOptions options = arrow::ipc::IpcReadOptions::Defaults();
  options.memory_pool = decoded_data_pool();
  // No realignment inside the IPC reader: it counts the nulls of a
  // misaligned bitmap before anything has checked the bitmap's length.
  // Batches are realigned below, once they are known to be valid.
  options.ensure_alignment = arrow::ipc::Alignment::kAnyAlignment;
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(source, options);
  if (!opened.ok()) {
    return fail(internal_error(
        fmt::format("Failed to create Arrow IPC reader: {}", opened.status().ToString())));
  }
  auto reader = std::move(opened).ValueUnsafe();

  ParsedIpcStream parsed;
  parsed.schema = reader->schema();
  auto& batches = parsed.batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader->ReadNext(&batch);
    if (!st.ok()) {
      return fail(internal_error(fmt::format("Failed to read Arrow batches: {}", st.ToString())));
    }
    if (!batch) break;
    // A column of the Null type (or a batch without columns) carries its row
    // count and nothing else, so a few bytes can declare 2^60 rows, and every
    // consumer that turns nulls into values (text columns, pandas) pays per
    // row. Real data carries at least a bit per row; a large batch that does
    // not is damaged.
    auto decoded = source->Tell();
    const std::int64_t stream_bytes = decoded.ok() ? *decoded : 0;
    if (batch->num_rows() > kMaxRowsWithoutData && batch->num_rows() / 8 > stream_bytes) {
      return fail(internal_error(fmt::format(
          "Failed to read Arrow batches: batch {} declares {} rows in a stream of {} bytes: the row count is "
          "damaged",
          batches.size(), batch->num_rows(), stream_bytes)));
    }
    st = validate_layout(*batch);
    if (!st.ok()) {
      return fail(internal_error(fmt::format("Failed to read Arrow batches: batch {} is invalid Arrow data: {}",
                                             batches.size(), st.ToString())));
    }
    // A body that starts off its values' alignment (an input buffer at an
    // odd address, or a writer that did not pad its metadata) is copied to
    // aligned memory; every consumer loads values through typed pointers.
    // Aligned buffers, the normal case, are still used in place.
    auto aligned = arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment, decoded_data_pool());
    if (!aligned.ok()) {
      return fail(internal_error(fmt::format("Failed to read Arrow batches: {}", aligned.status().ToString())));
    }
    batches.push_back(std::move(aligned).ValueUnsafe());
  }
  if (lz4_source) {
    // The IPC reader stops at its end-of-stream marker, before the decoder
    // has read the last frame's end mark and content checksum. Reading the
    // frames to their end verifies them and refuses anything behind them.
    arrow::Status st = drain(*lz4_source);
    if (!st.ok()) {
      return fail(internal_error(fmt::format("Failed to read Arrow batches: {}", st.ToString())));
    }
  }
  return parsed;
}

}  // namespace quarn::reader::ipc

#include "archive/archive_directory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "archive/decompress.h"
#include "base/coding.h"
#include "io/sequential_reader.h"

namespace quarlex {
namespace {

constexpr char kOperation[] = "read archive directory";

// Fields are little-endian two's complement.
int32_t LoadInt32(const uint8_t* p) { return static_cast<int32_t>(DecodeFixed32(p)); }

int16_t LoadInt16(const uint8_t* p) { return static_cast<int16_t>(DecodeFixed16(p)); }

// A file that is not an archive and one cut short look the same to the
// reader, so every refusal says so first, in the user's words, and keeps the
// reader's own detail after it. A failed read keeps the file layer's reason
// and says which part of the table it was reading.
constexpr char kNotAnArchive[] = "not an archive, or truncated: ";

Error Fail(const ReadableFile& archive, std::string reason) {
  return Error{kOperation, archive.path(), kNotAnArchive + std::move(reason)};
}

Error FailRead(const ReadableFile& archive, const std::string& what, const Error& cause) {
  return Fail(archive, what + ": " + cause.reason);
}

// Sets entry.Name (and NameAsStored) from the stored name bytes.
void SetName(ArchiveEntry& entry, std::span<const uint8_t> stored) {
  // A zero byte ends the name: nothing after it can be part of a path. (A
  // stored zero decodes to zero.)
  if (const void* zero = std::memchr(stored.data(), 0, stored.size())) {
    stored = stored.first(
        static_cast<size_t>(static_cast<const uint8_t*>(zero) - stored.data()));
  }
  std::string& name = entry.Name;
  name.resize(stored.size());
  // Each pass without a branch per byte, so that it runs on whole vectors:
  // names are short and their '/' fall anywhere, which a branch would
  // mispredict.
  const size_t n = stored.size();
  const uint8_t* in = stored.data();
  auto* out = reinterpret_cast<uint8_t*>(name.data());
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] >> 4 | in[i] << 4);
  unsigned slash_after_high = 0;
  for (size_t i = 1; i < n; ++i) slash_after_high |= (out[i] == '/') & (out[i - 1] >> 7);
  if (slash_after_high != 0) entry.NameAsStored = name;
  for (size_t i = 0; i < n; ++i) out[i] = out[i] == '/' ? '\\' : out[i];
}

}  // namespace

std::string DecodeName(std::string_view stored) {
  std::string decoded(stored.size(), '\0');
  std::transform(stored.begin(), stored.end(), decoded.begin(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return static_cast<char>(static_cast<uint8_t>(b >> 4 | b << 4));
  });
  return decoded;
}

Result<std::vector<ArchiveEntry>> ReadArchiveDirectory(ReadableFile& archive,
                                                       const BeforeTableFn& before_table,
                                                       const OnEntryFn& on_entry) {
  const int64_t length = archive.Length();
  if (length < kFooterSize) {
    return Fail(archive, "the archive is " + std::to_string(length) +
                             " bytes long, shorter than its " +
                             std::to_string(kFooterSize) + "-byte footer");
  }

  std::array<uint8_t, 4> field;
  if (Status s = archive.ReadAt(length - 3, std::span(field).first(2)); !s) {
    return FailRead(archive, "entry count", s.error());
  }
  const int16_t stored_count = LoadInt16(field.data());
  // The upper index is computed in 16 bits: a count of 0, or one negative as
  // a signed 16-bit value, gives a negative upper index. 0x8000 gives 32767,
  // a table of 32768 entries that the format's 16-bit index cannot walk; it
  // is refused the same way.
  const auto upper_index = static_cast<int16_t>(stored_count - 1);
  if (upper_index < 0 || stored_count < 0) {
    return Fail(archive, "entry count " +
                             std::to_string(static_cast<uint16_t>(stored_count)) +
                             " is not between 1 and " + std::to_string(kMaxEntryCount));
  }
  const int count = upper_index + 1;

  if (Status s = archive.ReadAt(length - kFooterSize, field); !s) {
    return FailRead(archive, "table offset", s.error());
  }
  const int32_t table_offset = LoadInt32(field.data());

  if (before_table) QUARLEX_RETURN_IF_ERROR(before_table());

  if (table_offset < 1) {
    return Fail(archive, "table offset " + std::to_string(table_offset) + " is below 1");
  }
  if (table_offset >= length) {
    return Fail(archive, "table offset " + std::to_string(table_offset) +
                             " lies past the end of the " + std::to_string(length) +
                             "-byte archive");
  }
  // The records are read one by one, each read inside the file: a table
  // may end in the footer's bytes, and one cut short fails at the first
  // record the file cannot hold, after those before it were reported. The
  // array grows with the records read, never beyond what the bytes from
  // the table offset to the end could hold (15 bytes a record).
  std::vector<ArchiveEntry> entries;
  entries.reserve(static_cast<size_t>(
      std::min<int64_t>(count, (length - table_offset) / kRecordFixedSize)));

  if (Status s = archive.ReadAt(table_offset - 1, std::span(field).first(1)); !s) {
    return FailRead(archive, "table start", s.error());
  }
  SequentialReader table(archive, table_offset);

  std::string stored_name;
  // A record's fields before its name.
  std::array<uint8_t, kRecordFixedSize - 1> fixed;
  for (int index = 0; index < count; ++index) {
    ArchiveEntry& entry = entries.emplace_back();
    // Nearly every record lies whole in the reader's buffer, and is taken
    // from there.
    if (std::span<const uint8_t> in = table.Buffered();
        in.size() >= fixed.size() && in.size() - fixed.size() >= size_t{in[0]} + 1) {
      entry.NameLength = in[0];
      entry.Kind = in[1];
      entry.Offset = LoadInt32(&in[2]);
      entry.CompressedSize = LoadInt32(&in[6]);
      entry.Size = LoadInt32(&in[10]);
      SetName(entry, in.subspan(fixed.size(), entry.NameLength));
      table.Skip(fixed.size() + entry.NameLength + 1);
      if (on_entry) QUARLEX_RETURN_IF_ERROR(on_entry(index, entry));
      continue;
    }
    auto read = [&](std::span<uint8_t> out, const char* what) -> Status {
      if (Status s = table.ReadNext(out); !s) {
        return FailRead(archive, "record " + std::to_string(index) + " " + what,
                        s.error());
      }
      return Status::Ok();
    };
    // Nearly every record lies whole inside the file, and is read in two
    // reads. Where the file ends inside one, its fields are read one by
    // one, so that the failure names the first field it cannot hold.
    if (length - table.position() >= static_cast<int64_t>(fixed.size())) {
      QUARLEX_RETURN_IF_ERROR(read(fixed, "fields"));
      entry.NameLength = fixed[0];
      entry.Kind = fixed[1];
      entry.Offset = LoadInt32(&fixed[2]);
      entry.CompressedSize = LoadInt32(&fixed[6]);
      entry.Size = LoadInt32(&fixed[10]);
    } else {
      QUARLEX_RETURN_IF_ERROR(read(std::span(field).first(1), "name length"));
      entry.NameLength = field[0];
      QUARLEX_RETURN_IF_ERROR(read(std::span(field).first(1), "kind"));
      entry.Kind = field[0];
      QUARLEX_RETURN_IF_ERROR(read(field, "offset"));
      entry.Offset = LoadInt32(field.data());
      QUARLEX_RETURN_IF_ERROR(read(field, "compressed size"));
      entry.CompressedSize = LoadInt32(field.data());
      QUARLEX_RETURN_IF_ERROR(read(field, "size"));
      entry.Size = LoadInt32(field.data());
    }

    // The separator is taken with the name where the file holds both; it
    // is read after the entry is reported otherwise.
    const bool with_separator =
        length - table.position() >= static_cast<int64_t>(entry.NameLength) + 1;
    stored_name.resize(entry.NameLength + (with_separator ? 1 : 0));
    QUARLEX_RETURN_IF_ERROR(read(
        std::span(reinterpret_cast<uint8_t*>(stored_name.data()), stored_name.size()),
        "name"));
    if (with_separator) stored_name.pop_back();
    SetName(entry, std::span(reinterpret_cast<const uint8_t*>(stored_name.data()),
                             stored_name.size()));

    if (on_entry) QUARLEX_RETURN_IF_ERROR(on_entry(index, entry));
    if (!with_separator) {
      QUARLEX_RETURN_IF_ERROR(read(std::span(field).first(1), "separator"));
    }
  }
  return entries;
}

int64_t ReadableDataSize(const ArchiveEntry& entry, int64_t archive_length) {
  if (entry.Offset < 0 || entry.Offset >= archive_length) return 0;
  return std::min<int64_t>(entry.CompressedSize, archive_length - entry.Offset);
}

Status CheckEntryBounds(const ArchiveEntry& entry, int64_t archive_length) {
  auto fail = [&](std::string reason) {
    return Error{"check entry", entry.Name, std::move(reason)};
  };
  if (entry.Offset < 0) {
    return fail("data offset " + std::to_string(entry.Offset) + " is negative");
  }
  if (entry.Offset >= archive_length) {
    return fail("data at offset " + std::to_string(entry.Offset) +
                " starts past the end of the " + std::to_string(archive_length) +
                "-byte archive");
  }
  const int64_t readable = ReadableDataSize(entry, archive_length);
  if (int64_t{entry.Size} > MaxDecompressedSize(readable)) {
    std::string held = std::to_string(readable) + " compressed bytes";
    if (readable < entry.CompressedSize) {
      held += " (of " + std::to_string(entry.CompressedSize) +
              " claimed; the archive ends there)";
    }
    return fail("size " + std::to_string(entry.Size) + " cannot be decoded from " + held +
                " (at most " + std::to_string(MaxDecompressedSize(readable)) + ")");
  }
  return Status::Ok();
}

}  // namespace quarlex

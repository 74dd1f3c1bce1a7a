// The reader on files built byte by byte: every metadata kind, tensor infos,
// alignment, and the error codes callers branch on. (Whole hostile files go
// through the real binary in hostile_files_test.py.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gguf/file.hpp"

namespace engine::testing {
namespace {

using gguf::File;
using gguf::ValueKind;

// Builds a file image by appending. Calls chain in file order, except pad, which returns nothing
// and ends a chain.
struct Bytes {
  std::vector<uint8_t> b;
  // The type of v decides how many bytes are written, in the host's byte order, so callers spell
  // it out: a bare literal would go in as an int.
  template <class T>
  Bytes& put(T v) {
    const size_t at = b.size();
    b.resize(at + sizeof v);
    // The address is taken after resize, which may have moved the buffer.
    std::memcpy(b.data() + at, &v, sizeof v);
    return *this;
  }
  // A string is a 64-bit byte count followed by its bytes, with no terminator: "a" takes 9 bytes.
  Bytes& str(const std::string& s) {
    put<uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes only the name and the 32-bit kind; the caller must append a value of that kind next.
  Bytes& key(const std::string& k, ValueKind kind) {
    str(k);
    return put(static_cast<uint32_t>(kind));
  }
  // Adds nothing when the size is already a multiple of align, which must not be zero.
  void pad(size_t align) {
    while (b.size() % align) b.push_back(0);
  }
};

// The counts are written as given and never compared with what is appended later, which lets a
// test declare more than it supplies.
Bytes header(uint32_t version, uint64_t tensors, uint64_t kvs) {
  Bytes h;
  h.b = {'G', 'G', 'U', 'F'};
  h.put(version).put(tensors).put(kvs);
  return h;
}

TEST(GGUFFile, ReadsEveryMetadataKindAndATensor) {
  // The 15 must match the number of key calls below, or the reader would take the tensor info for
  // metadata or the reverse.
  Bytes f = header(3, 1, 15);
  // Many of the values would change if read with the wrong sign or width: 200 as a signed byte is
  // -56, and 1 << 40 does not fit in 32 bits.
  f.key("u8", ValueKind::U8).put<uint8_t>(200);
  f.key("i8", ValueKind::I8).put<int8_t>(-5);
  f.key("u16", ValueKind::U16).put<uint16_t>(60000);
  f.key("i16", ValueKind::I16).put<int16_t>(-300);
  f.key("u32", ValueKind::U32).put<uint32_t>(4000000000u);
  f.key("i32", ValueKind::I32).put<int32_t>(-70000);
  f.key("f32", ValueKind::F32).put<float>(1.5f);
  f.key("bool", ValueKind::Bool).put<uint8_t>(1);
  f.key("string", ValueKind::String).str("héllo");
  f.key("u64", ValueKind::U64).put<uint64_t>(uint64_t{1} << 40);
  f.key("i64", ValueKind::I64).put<int64_t>(-(int64_t{1} << 40));
  f.key("f64", ValueKind::F64).put<double>(0.25);
  // An array states its element kind and count once, and the elements follow bare.
  f.key("ints", ValueKind::Array).put(static_cast<uint32_t>(ValueKind::I32)).put<uint64_t>(3);
  f.put<int32_t>(1).put<int32_t>(-2).put<int32_t>(3);
  f.key("strings", ValueKind::Array).put(static_cast<uint32_t>(ValueKind::String)).put<uint64_t>(2);
  f.str("a").str("");
  f.key("general.alignment", ValueKind::U32).put<uint32_t>(64);
  // Tensor info: name, number of dimensions, the dimensions 4 and 2, type code, and an offset
  // counted from the start of the padded data.
  f.str("w").put<uint32_t>(2).put<uint64_t>(4).put<uint64_t>(2).put<uint32_t>(0).put<uint64_t>(0);
  f.pad(64);
  // Eight floats make 32 bytes, so the last one, 7, sits at byte 28, where the check at the end
  // reads it.
  for (int i = 0; i < 8; ++i) f.put<float>(static_cast<float>(i));

  auto r = File::parse(f.b);
  ASSERT_TRUE(r) << r.error().message;
  const File& file = **r;
  EXPECT_EQ(file.version(), 3u);
  EXPECT_EQ(file.alignment(), 64u);
  EXPECT_EQ(file.find("u8")->asUnsigned(), 200u);
  EXPECT_EQ(file.find("i8")->asSigned(), -5);
  // A negative value has no unsigned reading, so the accessor returns nothing instead of wrapping.
  EXPECT_EQ(file.find("i8")->asUnsigned(), std::nullopt);
  EXPECT_EQ(file.find("u16")->asUnsigned(), 60000u);
  EXPECT_EQ(file.find("i16")->asSigned(), -300);
  EXPECT_EQ(*file.requireU32("u32"), 4000000000u);
  EXPECT_EQ(file.find("i32")->asSigned(), -70000);
  EXPECT_EQ(*file.requireF32("f32"), 1.5f);
  EXPECT_EQ(file.find("bool")->asBool(), true);
  EXPECT_EQ(*file.requireString("string"), "héllo");
  EXPECT_EQ(file.find("u64")->asUnsigned(), uint64_t{1} << 40);
  EXPECT_EQ(file.find("i64")->asSigned(), -(int64_t{1} << 40));
  EXPECT_EQ(file.find("f64")->asFloat(), 0.25);
  EXPECT_EQ(*file.find("ints")->integers(), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_EQ(*file.find("strings")->strings(), (std::vector<std::string_view>{"a", ""}));
  // Asking for the wrong element kind yields null, not an empty list.
  EXPECT_EQ(file.find("ints")->strings(), nullptr);

  // Strict kinds: a count given as a float, or a missing key, is an error that names it.
  auto wrong = file.requireU32("f32");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::BadMetadata);
  EXPECT_NE(wrong.error().message.find("f32"), std::string::npos);
  EXPECT_EQ(file.requireU32("absent").error().code, ErrorCode::MissingKey);
  // An absent optional key is a success that holds no value, unlike the MissingKey error above.
  EXPECT_FALSE(file.optionalF32("absent")->has_value());

  const auto* t = file.tensor("w");
  ASSERT_NE(t, nullptr);
  // The row length comes first: 4 elements in each of 2 rows.
  EXPECT_EQ(t->dims, (std::vector<uint64_t>{4, 2}));
  EXPECT_EQ(t->rows(), 2u);
  EXPECT_EQ(t->bytes, 32u);
  float last;
  std::memcpy(&last, t->data + 28, 4);
  EXPECT_EQ(last, 7.0f);
}

// Dropping the pages of a tensor the caller has copied leaves its bytes as
// they were, whether they are the mapping of an opened file, which rereads
// them, or bytes the caller parsed, which must not be touched (advice to drop
// anonymous pages would zero them).
TEST(GGUFFile, DroppedPagesReadTheSame) {
  Bytes f = header(3, 1, 0);
  // That is 20000 bytes, so with 4 KB pages at least three whole pages lie inside wherever the
  // data starts.
  constexpr uint64_t kFloats = 5000;  // several pages, whole ones inside
  f.str("w").put<uint32_t>(1).put<uint64_t>(kFloats).put<uint32_t>(0).put<uint64_t>(0);
  f.pad(32);
  // The added half keeps every value nonzero, so a page that came back zeroed would show.
  for (uint64_t i = 0; i < kFloats; ++i) f.put<float>(static_cast<float>(i) + 0.5f);
  const auto path = std::filesystem::temp_directory_path() / ("gguf_drop_" + std::to_string(::getpid()) + ".gguf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.b.data()), static_cast<std::streamsize>(f.b.size()));
  struct Case {
    const char* name;
    Result<std::shared_ptr<const File>> file;
  };
  Case cases[] = {{"opened file", File::open(path.string())}, {"parsed bytes", File::parse(f.b)}};
  // The file is already open by now, and a mapping outlives the removal of its name; removing it
  // here also cleans up when a later assertion fails.
  std::filesystem::remove(path);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.file) << c.file.error().message;
    const auto* t = (*c.file)->tensor("w");
    ASSERT_NE(t, nullptr);
    // The copy must be taken before the pages are dropped, as it is what the reread bytes are
    // compared with.
    const std::vector<uint8_t> before(t->data, t->data + t->bytes);
    (*c.file)->dropPages(t->data, t->bytes);
    EXPECT_EQ(0, std::memcmp(before.data(), t->data, t->bytes));
  }
}

TEST(GGUFFile, ErrorCodesForBrokenHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorCode code;
  };
  Bytes arrays = header(3, 0, 1);
  arrays.key("nested", ValueKind::Array).put(static_cast<uint32_t>(ValueKind::Array)).put<uint64_t>(1);
  Bytes hugeString = header(3, 0, 1);
  // The largest 64-bit length would wrap around if added to a position, so this also exercises the
  // reader's bounds arithmetic.
  hugeString.key("s", ValueKind::String).put<uint64_t>(~uint64_t{0});
  // 2^60 pairs are declared but none follow. Expecting Truncated also means that version 2 itself
  // is accepted.
  Bytes hugeCount = header(2, 0, uint64_t{1} << 60);
  Bytes badAlign = header(3, 0, 1);
  badAlign.key("general.alignment", ValueKind::U32).put<uint32_t>(48);
  Bytes misaligned = header(3, 1, 0);
  // Offset 4 keeps the 32 bytes of data within the 64 supplied, leaving alignment as the only
  // fault.
  misaligned.str("w").put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(4);
  misaligned.pad(32);
  misaligned.b.resize(misaligned.b.size() + 64);
  Bytes outside = header(3, 1, 0);
  // Offset 1 << 20 is a multiple of 32, so it passes the alignment rule and fails only for lying
  // past the data.
  outside.str("w").put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(1u << 20);
  outside.pad(32);
  outside.b.resize(outside.b.size() + 64);
  Bytes type = header(3, 1, 0);
  // No data follows, so the type has to be refused before the tensor's extent matters.
  type.str("w").put<uint32_t>(1).put<uint64_t>(256).put<uint32_t>(10).put<uint64_t>(0);
  Bytes v1 = header(1, 0, 0);
  Bytes magic = header(3, 0, 0);
  magic.b[0] = 'X';

  std::vector<Case> cases{
      {"nested arrays", arrays, ErrorCode::BadMetadata},
      {"string longer than the file", hugeString, ErrorCode::Truncated},
      {"count beyond the file", hugeCount, ErrorCode::Truncated},
      {"alignment not a power of two", badAlign, ErrorCode::BadMetadata},
      {"misaligned offset", misaligned, ErrorCode::Misaligned},
      {"data outside the file", outside, ErrorCode::OutOfBounds},
      {"unsupported type Q2_K", type, ErrorCode::UnsupportedType},
      {"version 1", v1, ErrorCode::UnsupportedVersion},
      {"bad magic", magic, ErrorCode::BadMagic},
      {"empty", Bytes{}, ErrorCode::BadMagic},
  };
  for (const auto& c : cases) {
    auto r = File::parse(c.bytes.b);
    // A file that parses stops the test here, while a wrong error code below is recorded and the
    // remaining cases still run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace engine::testing

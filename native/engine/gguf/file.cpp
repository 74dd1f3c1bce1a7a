/*
 * Turns the bytes of a GGUF file into a File that answers look-ups by key and by tensor name. open
 * maps the file and parse borrows the caller's bytes; both then run a Parser once, front to back:
 * header, metadata, alignment, tensor infos, and last the place of the tensor data. Keys, strings,
 * names and tensor data stay views into those bytes and are usable only as long as they are.
 * Numbers are decoded from the raw bytes on request by Value, and the typed look-ups turn a
 * missing or unsuitable value into an error.
 */
#include "engine/gguf/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace engine::gguf {
namespace {

constexpr uint64_t kMaxDims = 4;

// Strings and arrays have no fixed size and give 0, so a caller that divides by the result must
// rule them out first, as Parser::value does.
uint64_t fixedSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::U8: case ValueKind::I8: case ValueKind::Bool: return 1;
    case ValueKind::U16: case ValueKind::I16: return 2;
    case ValueKind::U32: case ValueKind::I32: case ValueKind::F32: return 4;
    case ValueKind::U64: case ValueKind::I64: case ValueKind::F64: return 8;
    case ValueKind::String: case ValueKind::Array: return 0;
  }
  return 0;
}

// Bool is left out on purpose of the switch: a bool is never read as the number 0 or 1.
bool isInteger(ValueKind k) {
  switch (k) {
    case ValueKind::U8: case ValueKind::I8: case ValueKind::U16: case ValueKind::I16:
    case ValueKind::U32: case ValueKind::I32: case ValueKind::U64: case ValueKind::I64: return true;
    default: return false;
  }
}

// Copies instead of casting the pointer, because metadata follows strings of any length and a
// number may start at an odd address.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// An integer element as int64 (u64 above the int64 range reads as unrepresentable).
std::optional<int64_t> integerAt(ValueKind k, const uint8_t* p) {
  switch (k) {
    case ValueKind::U8: return load<uint8_t>(p);
    case ValueKind::I8: return load<int8_t>(p);
    case ValueKind::U16: return load<uint16_t>(p);
    case ValueKind::I16: return load<int16_t>(p);
    case ValueKind::U32: return load<uint32_t>(p);
    case ValueKind::I32: return load<int32_t>(p);
    case ValueKind::I64: return load<int64_t>(p);
    case ValueKind::U64: {
      auto v = load<uint64_t>(p);
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::U8: return "u8";
    case ValueKind::I8: return "i8";
    case ValueKind::U16: return "u16";
    case ValueKind::I16: return "i16";
    case ValueKind::U32: return "u32";
    case ValueKind::I32: return "i32";
    case ValueKind::F32: return "f32";
    case ValueKind::Bool: return "bool";
    case ValueKind::String: return "string";
    case ValueKind::Array: return "array";
    case ValueKind::U64: return "u64";
    case ValueKind::I64: return "i64";
    case ValueKind::F64: return "f64";
  }
  return "?";
}

// --- Value -------------------------------------------------------------------
std::optional<uint64_t> Value::asUnsigned() const {
  if (!isInteger(kind_)) return std::nullopt;
  // U64 skips integerAt, which refuses values above the int64 range: 2^63 is returned here, while
  // asSigned gives nullopt for it.
  if (kind_ == ValueKind::U64) return load<uint64_t>(bytes_);
  auto v = integerAt(kind_, bytes_);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<int64_t> Value::asSigned() const {
  if (!isInteger(kind_)) return std::nullopt;
  return integerAt(kind_, bytes_);
}

std::optional<double> Value::asFloat() const {
  if (kind_ == ValueKind::F32) return load<float>(bytes_);
  if (kind_ == ValueKind::F64) return load<double>(bytes_);
  return std::nullopt;
}

std::optional<bool> Value::asBool() const {
  if (kind_ != ValueKind::Bool) return std::nullopt;
  // Any non-zero byte counts as true.
  return bytes_[0] != 0;
}

std::optional<std::string_view> Value::asString() const {
  if (kind_ != ValueKind::String) return std::nullopt;
  return string_;
}

std::optional<std::vector<int64_t>> Value::integers() const {
  if (kind_ != ValueKind::Array || !isInteger(elementKind_)) return std::nullopt;
  std::vector<int64_t> out;
  // The parser has checked count_ against the bytes left in the file, so a forged count cannot ask
  // for a huge allocation here.
  out.reserve(count_);
  const uint64_t step = fixedSize(elementKind_);
  for (uint64_t i = 0; i < count_; ++i) {
    auto v = integerAt(elementKind_, bytes_ + i * step);
    // One element that does not fit int64 empties the whole result, so a caller never sees a
    // shortened list.
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::vector<float>> Value::floats() const {
  if (kind_ != ValueKind::Array) return std::nullopt;
  std::vector<float> out;
  out.reserve(count_);
  if (elementKind_ == ValueKind::F32) {
    for (uint64_t i = 0; i < count_; ++i) out.push_back(load<float>(bytes_ + 4 * i));
  } else if (elementKind_ == ValueKind::F64) {
    // Narrows f64 elements to float, so precision beyond f32 is lost.
    for (uint64_t i = 0; i < count_; ++i) out.push_back(static_cast<float>(load<double>(bytes_ + 8 * i)));
  } else {
    return std::nullopt;
  }
  return out;
}

const std::vector<std::string_view>* Value::strings() const {
  if (kind_ != ValueKind::Array || elementKind_ != ValueKind::String) return nullptr;
  // Points at the vector inside this Value, so it lives no longer than the Value does.
  return &strings_;
}

// --- Parser ------------------------------------------------------------------
class Parser {
 public:
  // Fills the File in place. After a failure the File is only partly filled, and open and parse
  // drop it rather than return it.
  explicit Parser(File& file) : f_(file) {}

  Result<void> run() {
    // The size test comes first, so memcmp never reads past a short file or through the null base_
    // of an empty one.
    if (f_.size_ < 4 || std::memcmp(f_.base_, "GGUF", 4) != 0) return fail(ErrorCode::BadMagic, "not a GGUF file (bad magic)");
    pos_ = 4;
    uint32_t version = 0;
    if (!u32(version)) return truncated("header");
    if (version != 2 && version != 3) {
      return fail(ErrorCode::UnsupportedVersion, "unsupported GGUF version " + std::to_string(version) + " (2 and 3 are read)");
    }
    f_.version_ = version;
    uint64_t tensorCount = 0, kvCount = 0;
    if (!u64(tensorCount) || !u64(kvCount)) return truncated("header");
    // Each pair needs at least a key length and a kind; each tensor info at least
    // a name length, a dimension count, a type and an offset: counts beyond
    // what the file could hold are rejected before anything is allocated.
    if (kvCount > remaining() / 12) return fail(ErrorCode::Truncated, "metadata count " + std::to_string(kvCount) + " exceeds the file");
    // The 24 bytes are 8 + 4 + 4 + 8. The metadata is still unread here, so this bound is loose;
    // tensorInfo checks its own reads again.
    if (tensorCount > remaining() / 24) return fail(ErrorCode::Truncated, "tensor count " + std::to_string(tensorCount) + " exceeds the file");

    f_.metadata_.reserve(kvCount);
    for (uint64_t i = 0; i < kvCount; ++i) {
      std::string_view key;
      if (!string(key)) return truncated("metadata key");
      uint32_t kind = 0;
      if (!u32(kind)) return truncated("metadata kind of " + std::string(key));
      Value v;
      if (auto r = value(key, kind, v, false); !r) return r;
      f_.metadata_.emplace_back(key, std::move(v));
    }
    // Must come after the whole metadata is read, since the key can stand anywhere in it, and
    // before the tensor infos, whose offsets are checked against the alignment.
    if (auto r = readAlignment(); !r) return r;

    f_.tensors_.reserve(tensorCount);
    // The set holds views into the file's bytes, not into tensors_, so moving a TensorInfo does
    // not disturb it.
    std::unordered_set<std::string_view> names;
    for (uint64_t i = 0; i < tensorCount; ++i) {
      TensorInfo t{};
      if (auto r = tensorInfo(t); !r) return r;
      if (!names.insert(t.name).second) return fail(ErrorCode::BadMetadata, "duplicate tensor " + std::string(t.name));
      f_.tensors_.push_back(std::move(t));
    }
    // The data section starts after the last tensor info, rounded up to the alignment, so data
    // pointers can only be set in a second pass.
    const uint64_t dataStart = alignUp(pos_);
    // Without this test the subtraction in the loop below could wrap to a huge size.
    if (dataStart > f_.size_) return fail(ErrorCode::Truncated, "file ends before the tensor data");
    for (auto& t : f_.tensors_) {
      const uint64_t avail = f_.size_ - dataStart;
      // offset is tested first so that avail - offset cannot wrap, and the two are never added, as
      // their sum could overflow. With avail 1000, offset 992 and 16 bytes, 16 exceeds the 8 left
      // and the tensor is refused.
      if (t.offset > avail || t.bytes > avail - t.offset) {
        return fail(ErrorCode::OutOfBounds, "tensor " + std::string(t.name) + " data (offset " + std::to_string(t.offset) +
                                                ", " + std::to_string(t.bytes) + " bytes) lies outside the file");
      }
      t.data = f_.base_ + dataStart + t.offset;
    }
    return {};
  }

 private:
  // Cannot wrap: pos_ starts at 4 only after the size test, and after that only bytes() moves it,
  // never beyond size_.
  uint64_t remaining() const { return f_.size_ - pos_; }
  // With alignment 32, 1000 becomes 1031 / 32 * 32 = 1024, and 1024 stays as it is. The alignment
  // must not be zero.
  uint64_t alignUp(uint64_t p) const { return (p + f_.alignment_ - 1) / f_.alignment_ * f_.alignment_; }

  Error failure(ErrorCode code, std::string what) const { return makeError(code, std::move(what)); }
  Result<void> fail(ErrorCode code, std::string what) const { return failure(code, std::move(what)); }
  Result<void> truncated(const std::string& where) const { return fail(ErrorCode::Truncated, "truncated in " + where); }

  // The single way forward through the file. On failure neither pos_ nor out changes; n is
  // compared with what is left because pos_ + n could wrap for a huge n.
  bool bytes(uint64_t n, const uint8_t*& out) {
    if (n > remaining()) return false;
    out = f_.base_ + pos_;
    pos_ += n;
    return true;
  }
  bool u32(uint32_t& v) {
    const uint8_t* p;
    if (!bytes(4, p)) return false;
    v = load<uint32_t>(p);
    return true;
  }
  bool u64(uint64_t& v) {
    const uint8_t* p;
    if (!bytes(8, p)) return false;
    v = load<uint64_t>(p);
    return true;
  }
  // A u64 length followed by that many bytes, with no terminator. The view copies nothing, and a
  // length of 0 gives an empty string.
  bool string(std::string_view& s) {
    uint64_t n;
    const uint8_t* p;
    if (!u64(n) || !bytes(n, p)) return false;
    s = std::string_view(reinterpret_cast<const char*>(p), n);
    return true;
  }

  Result<void> value(std::string_view key, uint32_t rawKind, Value& v, bool inArray) {
    // The kinds run from 0 to F64 = 12 without gaps, so this one comparison makes the cast below
    // valid.
    if (rawKind > static_cast<uint32_t>(ValueKind::F64)) {
      return fail(ErrorCode::BadMetadata, "metadata " + std::string(key) + " has unknown value kind " + std::to_string(rawKind));
    }
    const auto kind = static_cast<ValueKind>(rawKind);
    v.kind_ = kind;
    if (kind == ValueKind::String) {
      if (!string(v.string_)) return truncated("metadata " + std::string(key));
      return {};
    }
    if (kind == ValueKind::Array) {
      if (inArray) return fail(ErrorCode::BadMetadata, "metadata " + std::string(key) + " is an array of arrays");
      uint32_t elem = 0;
      uint64_t count = 0;
      if (!u32(elem) || !u64(count)) return truncated("metadata " + std::string(key));
      if (elem > static_cast<uint32_t>(ValueKind::F64)) {
        return fail(ErrorCode::BadMetadata, "metadata " + std::string(key) + " has unknown element kind " + std::to_string(elem));
      }
      const auto ek = static_cast<ValueKind>(elem);
      // Also keeps the element size below from being 0, which would divide by zero.
      if (ek == ValueKind::Array) return fail(ErrorCode::BadMetadata, "metadata " + std::string(key) + " is an array of arrays");
      v.elementKind_ = ek;
      v.count_ = count;
      if (ek == ValueKind::String) {
        // Each string takes at least its 8-byte length, so this bounds the reserve before the
        // strings are read one by one.
        if (count > remaining() / 8) return truncated("metadata " + std::string(key));
        v.strings_.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          std::string_view s;
          if (!string(s)) return truncated("metadata " + std::string(key));
          v.strings_.push_back(s);
        }
        return {};
      }
      const uint64_t size = fixedSize(ek);
      // The division guards the product: 2^62 u32 elements would multiply to 2^64, wrap to 0 and
      // pass bytes() as an empty read.
      if (count > remaining() / size || !bytes(count * size, v.bytes_)) return truncated("metadata " + std::string(key));
      return {};
    }
    if (!bytes(fixedSize(kind), v.bytes_)) return truncated("metadata " + std::string(key));
    return {};
  }

  Result<void> readAlignment() {
    const Value* v = f_.find("general.alignment");
    // Without the key, the File keeps its default alignment of 32.
    if (!v) return {};
    auto a = v->asUnsigned();
    // Stricter than optionalU32: another integer kind is refused even if its value would fit.
    if (!a || v->kind() != ValueKind::U32) return fail(ErrorCode::BadMetadata, "general.alignment is not a u32");
    // A power of two shares no bit with the number below it: 32 & 31 is 0, but 48 & 47 is 32. Zero
    // must go because alignUp and the offset check divide by the alignment, and the upper limit
    // keeps the sum in alignUp small.
    if (*a == 0 || (*a & (*a - 1)) != 0 || *a > (1u << 20)) {
      return fail(ErrorCode::BadMetadata, "general.alignment " + std::to_string(*a) + " is not a power of two");
    }
    f_.alignment_ = *a;
    return {};
  }

  // Reads the fields in file order: name, dimension count, dimensions, type, offset. data stays
  // null until run knows where the data section starts.
  Result<void> tensorInfo(TensorInfo& t) {
    if (!string(t.name)) return truncated("tensor info");
    const std::string name(t.name);
    uint32_t ndims = 0;
    if (!u32(ndims)) return truncated("tensor info of " + name);
    // At least one dimension is required because the block check below, and rows(), use dims[0].
    if (ndims == 0 || ndims > kMaxDims) {
      return fail(ErrorCode::BadShape, "tensor " + name + " has " + std::to_string(ndims) + " dimensions");
    }
    t.dims.resize(ndims);
    uint64_t elements = 1;
    for (auto& d : t.dims) {
      if (!u64(d)) return truncated("tensor info of " + name);
      // Keeps the product at or below 2^48 without computing it first: after 2^40, a dimension of
      // 2^8 passes but 2^9 does not, since 2^48 / 2^9 is only 2^39. Testing d == 0 first avoids
      // dividing by zero here and later in rows().
      if (d == 0 || d > (uint64_t{1} << 40) || elements > (uint64_t{1} << 48) / d) {
        return fail(ErrorCode::BadShape, "tensor " + name + " has an impossible dimension " + std::to_string(d));
      }
      elements *= d;
    }
    t.elements = elements;
    uint32_t type = 0;
    if (!u32(type) || !u64(t.offset)) return truncated("tensor info of " + name);
    const TypeTraits* traits = typeTraits(type);
    if (!traits) {
      // Type 10 is reported as "Q2_K", while a number without a name, such as 99, is printed as it
      // is.
      auto n = typeNumberName(type);
      return fail(ErrorCode::UnsupportedType, "tensor " + name + " has unsupported type " +
                                                  (n.empty() ? std::to_string(type) : std::string(n)));
    }
    t.type = traits->type;
    // A block never spans two rows. This also makes the element count a multiple of the block, so
    // the division below is exact.
    if (t.dims[0] % traits->blockElements != 0) {
      return fail(ErrorCode::BadShape, "tensor " + name + " rows of " + std::to_string(t.dims[0]) +
                                           " are not a multiple of the " + std::string(traits->name) + " block");
    }
    // For Q4_0 with dims 64 x 10: 640 / 32 * 18 = 360 bytes, 36 per row.
    t.bytes = elements / traits->blockElements * traits->blockBytes;
    // Offsets count from the data section, whose start is aligned too, so the tensor's position in
    // the file is a multiple of the alignment as well.
    if (t.offset % f_.alignment_ != 0) {
      return fail(ErrorCode::Misaligned, "tensor " + name + " offset " + std::to_string(t.offset) +
                                             " is not a multiple of the alignment " + std::to_string(f_.alignment_));
    }
    return {};
  }

  File& f_;
  uint64_t pos_ = 0;
};

// --- File --------------------------------------------------------------------
File::~File() {
  // Only open sets mapping_; bytes given to parse belong to the caller and are left alone.
  // Unmapping ends all views handed out.
  if (mapping_) ::munmap(mapping_, size_);
}

Result<std::shared_ptr<const File>> File::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError(ErrorCode::Io, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return makeError(ErrorCode::Io, "not a regular file");
  }
  // The constructor is private, which rules out std::make_shared. The File is writable only until
  // parsing succeeds, then handed out as const.
  std::shared_ptr<File> f(new File());
  f->size_ = static_cast<uint64_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file stays unmapped and the parser reports it as
  // BadMagic.
  if (f->size_ > 0) {
    void* m = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      // Saved because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return makeError(ErrorCode::Io, std::string("cannot map: ") + std::strerror(e));
    }
    // Set before parsing, so that the destructor unmaps the file if the parser fails.
    f->mapping_ = m;
    f->base_ = static_cast<const uint8_t*>(m);
  }
  ::close(fd);
  // A mapping stays valid after its descriptor is closed, so none is kept open.
  Parser p(*f);
  if (auto r = p.run(); !r) return std::move(r).error();
  return std::shared_ptr<const File>(std::move(f));
}

Result<std::shared_ptr<const File>> File::parse(std::span<const uint8_t> bytes) {
  std::shared_ptr<File> f(new File());
  // mapping_ stays null, which is how the destructor and dropPages tell borrowed bytes from a
  // mapping.
  f->base_ = bytes.data();
  f->size_ = bytes.size();
  Parser p(*f);
  if (auto r = p.run(); !r) return std::move(r).error();
  return std::shared_ptr<const File>(std::move(f));
}

void File::dropPages(const uint8_t* p, size_t n) const {
  // Ranges not fully inside the mapping are ignored. n > size_ is tested before size_ - n is
  // computed, which would otherwise wrap.
  if (!mapping_ || p < base_ || n > size_ || p - base_ > static_cast<ptrdiff_t>(size_ - n)) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so a page shared with bytes outside the range is kept.
  // With 4096-byte pages, address 5000 and n = 10000, first is 8192 and end is 12288: one page.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  // A range holding no whole page can leave end below first, and the length would wrap. The
  // mapping is read-only and file-backed, so dropped pages are read from the file again.
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

// Scans in file order, so the first of repeated keys wins. The pointer is into metadata_ and lasts
// as long as the File.
const Value* File::find(std::string_view key) const {
  for (const auto& [k, v] : metadata_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// run refuses duplicate names, so the first match is the only one. The cost grows with the number
// of tensors.
const TensorInfo* File::tensor(std::string_view name) const {
  for (const auto& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

namespace {
// Also used for integers that do not fit: a u64 of 2^32 is reported as "is u64, expected u32".
Error wrongKind(std::string_view key, std::string_view want, const Value& v) {
  return makeError(ErrorCode::BadMetadata, std::string(key) + " is " + std::string(kindName(v.kind())) + ", expected " + std::string(want));
}
}  // namespace

Result<std::optional<uint32_t>> File::optionalU32(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::optional<uint32_t>{};
  // Empty for a negative value as well, so an i32 of -1 ends in the same error as a string.
  auto u = v->asUnsigned();
  // Counts are u32 in practice; other integer kinds that fit are accepted.
  if (!u || *u > std::numeric_limits<uint32_t>::max()) return wrongKind(key, "u32", *v);
  return std::optional<uint32_t>(static_cast<uint32_t>(*u));
}

Result<std::optional<float>> File::optionalF32(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::optional<float>{};
  auto d = v->asFloat();
  if (!d) return wrongKind(key, "f32", *v);
  // An f64 is accepted and narrowed to float.
  return std::optional<float>(static_cast<float>(*d));
}

Result<uint32_t> File::requireU32(std::string_view key) const {
  auto r = optionalU32(key);
  if (!r) return std::move(r).error();
  // r holds either an error or an optional; an empty optional means the key is absent, which only
  // becomes an error here.
  if (!*r) return makeError(ErrorCode::MissingKey, "missing " + std::string(key));
  return **r;
}

Result<float> File::requireF32(std::string_view key) const {
  auto r = optionalF32(key);
  if (!r) return std::move(r).error();
  if (!*r) return makeError(ErrorCode::MissingKey, "missing " + std::string(key));
  return **r;
}

// The returned view points into the file's bytes, so a caller that outlives the File must copy it.
Result<std::string_view> File::requireString(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return makeError(ErrorCode::MissingKey, "missing " + std::string(key));
  auto s = v->asString();
  if (!s) return wrongKind(key, "string", *v);
  return *s;
}

}  // namespace engine::gguf

#pragma once
// A GGUF file, read-only and memory-mapped: header, metadata, tensor infos.
// Every offset, size and count is checked against the file while parsing, so
// that later code can trust every span it is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/gguf/tensor_type.hpp"

namespace engine::gguf {

enum class ValueKind : uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6,
  Bool = 7, String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

std::string_view kindName(ValueKind kind);

// One metadata value. Strings and array elements are views into the mapping.
class Value {
 public:
  ValueKind kind() const { return kind_; }
  // For arrays: the kind and number of elements.
  ValueKind elementKind() const { return elementKind_; }
  uint64_t size() const { return count_; }

  // Scalars, converted only between integer kinds when the value fits.
  std::optional<uint64_t> asUnsigned() const;
  std::optional<int64_t> asSigned() const;
  std::optional<double> asFloat() const;  // f32/f64 only
  std::optional<bool> asBool() const;
  std::optional<std::string_view> asString() const;

  // Array elements; empty optional when the element kind does not match
  // (integers: any integer kind; floats: f32/f64; strings: string).
  std::optional<std::vector<int64_t>> integers() const;
  std::optional<std::vector<float>> floats() const;
  const std::vector<std::string_view>* strings() const;

 private:
  friend class Parser;
  ValueKind kind_ = ValueKind::U8;
  ValueKind elementKind_ = ValueKind::U8;
  uint64_t count_ = 0;
  // Scalars: the raw little-endian bytes; arrays of fixed-size elements: all of them.
  const uint8_t* bytes_ = nullptr;
  std::string_view string_;
  std::vector<std::string_view> strings_;
};

struct TensorInfo {
  std::string_view name;
  std::vector<uint64_t> dims;  // innermost first: dims[0] is the row length
  TensorType type;
  uint64_t offset;  // relative to the data section
  uint64_t elements;
  uint64_t bytes;
  const uint8_t* data;  // inside the mapping, bounds checked

  uint64_t rows() const { return elements / dims[0]; }
  uint64_t rowBytes() const { return bytes / rows(); }
};

class File {
 public:
  // Maps and parses the file at path. Messages name the problem, not the path:
  // the caller, who knows what the file is to the user, prefixes it.
  static Result<std::shared_ptr<const File>> open(const std::string& path);
  // Parses bytes the caller keeps alive (fuzzing, tests).
  static Result<std::shared_ptr<const File>> parse(std::span<const uint8_t> bytes);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint32_t version() const { return version_; }
  uint64_t alignment() const { return alignment_; }
  uint64_t fileSize() const { return size_; }

  const std::vector<std::pair<std::string_view, Value>>& metadata() const { return metadata_; }
  const Value* find(std::string_view key) const;
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* tensor(std::string_view name) const;

  // Typed look-ups: an error names the key when it is missing or of another kind.
  Result<uint32_t> requireU32(std::string_view key) const;
  Result<float> requireF32(std::string_view key) const;
  Result<std::string_view> requireString(std::string_view key) const;
  // Absent gives std::nullopt; present with the wrong kind is an error.
  Result<std::optional<uint32_t>> optionalU32(std::string_view key) const;
  Result<std::optional<float>> optionalF32(std::string_view key) const;

  // Gives the whole pages of the mapping inside [p, p + n) back to the page
  // cache, for bytes the caller has copied: they read the same if touched
  // again. Nothing for parsed bytes, which are the caller's.
  void dropPages(const uint8_t* p, size_t n) const;

 private:
  friend class Parser;
  File() = default;
  void* mapping_ = nullptr;
  const uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint32_t version_ = 0;
  uint64_t alignment_ = 32;
  std::vector<std::pair<std::string_view, Value>> metadata_;
  std::vector<TensorInfo> tensors_;
};

}  // namespace engine::gguf

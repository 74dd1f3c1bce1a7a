/*
 * Checks that GGUF metadata becomes the right Vocabulary, and that the tokenize command works on
 * such a file. MetadataWriter collects entries in memory through chained calls, then either parses
 * them in place or hands out the bytes. The reader tests pass the parsed file to
 * vocabularyFromGguf, while the command tests write the bytes to a temporary file and run the
 * command inside the test process, with string streams for its output.
 */
#include "engine/tokenizer/vocabulary_from_gguf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/tokenizer/tokenize_command.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "test_vocabularies.hpp"

namespace engine::tokenizer::testing {
namespace {

// The metadata part of a model file, written here so that each test states
// exactly the keys it needs (no tensors).
class MetadataWriter {
 public:
  // An entry is the key, a type tag and the value. Strings carry a length in front and no
  // terminator.
  MetadataWriter& string(std::string_view key, std::string_view value) {
    header(key, 8);
    str(value);
    return next();
  }
  MetadataWriter& u32(std::string_view key, uint32_t value) {
    header(key, 4);
    raw(value);
    return next();
  }
  // Appended as one char because the format stores a boolean in one byte, whatever the size of
  // bool here.
  MetadataWriter& boolean(std::string_view key, bool value) {
    header(key, 7);
    body_ += static_cast<char>(value ? 1 : 0);
    return next();
  }
  // An array has its own tag, then the element tag (8, as in string()), a 64-bit count and the
  // elements. For {"a", "b"} the part after the outer tag is 4 + 8 + 2 * 9 = 30 bytes.
  MetadataWriter& strings(std::string_view key, const std::vector<std::string>& values) {
    header(key, 9);
    raw(uint32_t{8});
    raw(static_cast<uint64_t>(values.size()));
    for (const auto& v : values) str(v);
    return next();
  }
  MetadataWriter& integers(std::string_view key, const std::vector<int32_t>& values) {
    header(key, 9);
    raw(uint32_t{5});
    raw(static_cast<uint64_t>(values.size()));
    for (const int32_t v : values) raw(v);
    return next();
  }
  MetadataWriter& floats(std::string_view key, const std::vector<float>& values) {
    header(key, 9);
    raw(uint32_t{6});
    raw(static_cast<uint64_t>(values.size()));
    for (const float v : values) raw(v);
    return next();
  }

  // The header is 4 + 4 + 8 + 8 = 24 bytes and holds the entry count, so it is put together only
  // now, when the body is complete. The writer's state stays as it is, so more entries can follow.
  std::string bytes() const {
    std::string out = "GGUF";
    // Copies the value's own bytes, so the argument's type sets the width; a plain 3 would only be
    // right where int has four bytes.
    const auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(uint32_t{3});
    put(uint64_t{0});
    put(count_);
    out += body_;
    // Pads with zeros to a multiple of 32: 70 bytes get 26 more, and the outer modulo keeps 64
    // from getting another 32.
    out.append((32 - out.size() % 32) % 32, '\0');
    return out;
  }

  // Parsed in place; the writer must outlive the file.
  std::shared_ptr<const gguf::File> file() {
    // Calling this again replaces the buffer that an earlier file still points into, so use one
    // file per writer at a time.
    held_ = bytes();
    auto f = gguf::File::parse({reinterpret_cast<const uint8_t*>(held_.data()), held_.size()});
    if (!f) ADD_FAILURE() << f.error().message;
    // Null after a parse failure; callers assert on the pointer before they use it.
    return f ? *f : nullptr;
  }

 private:
  template <class T>
  void raw(T v) {
    body_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void str(std::string_view s) {
    raw(static_cast<uint64_t>(s.size()));
    body_ += s;
  }
  void header(std::string_view key, uint32_t kind) {
    str(key);
    raw(kind);
  }
  // Ends an entry. It must run once for each one, or the count in the header would disagree with
  // the body.
  MetadataWriter& next() {
    ++count_;
    return *this;
  }
  std::string body_;
  std::string held_;
  uint64_t count_ = 0;
};

// The pre-tokenizer is "qwen2" while byteLevelVocabulary defaults to "llama-bpe", so a test that
// sees "qwen2" knows it came from the file. No BOS flag is written, which leaves that default to
// the reader.
MetadataWriter byteLevelFile() {
  const Vocabulary v = byteLevelVocabulary();
  std::vector<int32_t> types;
  for (const auto t : v.types) types.push_back(static_cast<int32_t>(t));
  MetadataWriter w;
  w.string("tokenizer.ggml.model", "gpt2")
      .string("tokenizer.ggml.pre", "qwen2")
      .strings("tokenizer.ggml.tokens", v.tokens)
      .integers("tokenizer.ggml.token_type", types)
      .strings("tokenizer.ggml.merges", v.merges)
      .u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(*v.eos));
  return w;
}

TEST(VocabularyFromGguf, ReadsTheTokenizerKeys) {
  auto w = byteLevelFile();
  const auto file = w.file();
  ASSERT_TRUE(file);
  auto v = vocabularyFromGguf(*file);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->kind, ModelKind::Gpt2);
  EXPECT_EQ(v->preTokenizer, "qwen2");
  EXPECT_EQ(v->tokens, byteLevelVocabulary().tokens);
  EXPECT_EQ(v->types, byteLevelVocabulary().types);
  EXPECT_EQ(v->eos, byteLevelVocabulary().eos);
  EXPECT_FALSE(v->addBos);  // byte-level files that say nothing add no BOS
}

// The flags set in the sample vocabulary are not written to the file, so the values expected below
// can only come from the defaults.
TEST(VocabularyFromGguf, SentencePieceDefaultsToBosAndDummyPrefix) {
  const Vocabulary sp = sentencePieceVocabulary();
  MetadataWriter w;
  w.string("tokenizer.ggml.model", "llama").strings("tokenizer.ggml.tokens", sp.tokens).floats("tokenizer.ggml.scores", sp.scores)
      .u32("tokenizer.ggml.bos_token_id", 1);
  const auto file = w.file();
  ASSERT_TRUE(file);
  auto v = vocabularyFromGguf(*file);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->kind, ModelKind::Llama);
  EXPECT_EQ(v->scores, sp.scores);
  EXPECT_TRUE(v->addBos);
  EXPECT_TRUE(v->addSpacePrefix);
  EXPECT_EQ(v->bos, 1);
}

// Each case leaves out or mistypes one thing, so that the error code can be tied to it.
TEST(VocabularyFromGguf, RefusesMissingOrMistypedKeys) {
  const std::vector<std::string> tokens = {"a", "b"};
  struct Case {
    const char* what;
    MetadataWriter w;
    ErrorCode code;
  };
  std::vector<Case> cases;
  // The chain returns a reference to a temporary writer; Case copies it before the statement ends.
  cases.push_back({"no model key", MetadataWriter().strings("tokenizer.ggml.tokens", tokens), ErrorCode::BadVocabulary});
  cases.push_back({"unsupported model", MetadataWriter().string("tokenizer.ggml.model", "bert").strings("tokenizer.ggml.tokens", tokens),
                   ErrorCode::UnsupportedModel});
  cases.push_back({"no tokens", MetadataWriter().string("tokenizer.ggml.model", "llama"), ErrorCode::BadVocabulary});
  cases.push_back({"tokens not strings", MetadataWriter().string("tokenizer.ggml.model", "llama").integers("tokenizer.ggml.tokens", {1, 2}),
                   ErrorCode::BadVocabulary});
  // The same tokens would do for a llama file; only the gpt2 kind makes the missing merges an
  // error.
  cases.push_back({"byte-level without merges", MetadataWriter().string("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", tokens),
                   ErrorCode::BadVocabulary});
  cases.push_back({"scores not floats",
                   MetadataWriter().string("tokenizer.ggml.model", "llama").strings("tokenizer.ggml.tokens", tokens).integers("tokenizer.ggml.scores", {1, 2}),
                   ErrorCode::BadVocabulary});
  cases.push_back({"bos id of the wrong kind",
                   MetadataWriter().string("tokenizer.ggml.model", "llama").strings("tokenizer.ggml.tokens", tokens).string("tokenizer.ggml.bos_token_id", "1"),
                   ErrorCode::BadVocabulary});
  // An integer 1 is not taken for true: the stored type has to be boolean.
  cases.push_back({"add_bos of the wrong kind",
                   MetadataWriter().string("tokenizer.ggml.model", "llama").strings("tokenizer.ggml.tokens", tokens).u32("tokenizer.ggml.add_bos_token", 1),
                   ErrorCode::BadVocabulary});
  // By reference, so that the writer holding the bytes outlives the file parsed from them.
  for (auto& c : cases) {
    const auto file = c.w.file();
    ASSERT_TRUE(file) << c.what;
    const auto v = vocabularyFromGguf(*file);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().code, c.code) << c.what;
  }
}

class TokenizeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running at once do not share a
    // file.
    path_ = ::testing::TempDir() + "engine_tokenize_command_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".gguf";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it. Binary mode keeps newline bytes unchanged.
    std::ofstream(path_, std::ios::binary) << byteLevelFile().bytes();
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Clears both streams first, so checks see the output of the latest run only. Returns the exit
  // code.
  int run(std::vector<std::string_view> args) {
    out_.str("");
    err_.str("");
    return runTokenizeCommand(args, out_, err_);
  }

  std::string path_;
  std::ostringstream out_, err_;
};

TEST_F(TokenizeCommand, PrintsIdsAsOneJsonArray) {
  // Has to name the same pre-tokenizer as the file, or the expected ids could differ.
  const auto t = makeTokenizer(byteLevelVocabulary("qwen2"));
  std::string want = "[";
  // The string is longer than "[" only after the first id, so no comma comes before that one.
  for (const TokenId id : t.encode("hello world<|im_end|>")) want += (want.size() > 1 ? "," : "") + std::to_string(id);
  want += "]\n";
  EXPECT_EQ(run({path_, "hello world<|im_end|>"}), 0);
  EXPECT_EQ(out_.str(), want);
  EXPECT_EQ(run({path_, "hello world<|im_end|>", "--special"}), 0);
  EXPECT_NE(out_.str(), want);
  // With --special the marker is a single id, and as it ends the text, its number stands right
  // before the bracket.
  EXPECT_NE(out_.str().find(std::to_string(idOf(t, "<|im_end|>")) + "]"), std::string::npos) << out_.str();
  // The option may come before the path, and an empty text is valid input that gives an empty
  // array.
  EXPECT_EQ(run({"--special", path_, ""}), 0);
  EXPECT_EQ(out_.str(), "[]\n");
  // After "--" the word "--special" is text to encode, so the array is not empty.
  EXPECT_EQ(run({path_, "--", "--special"}), 0);
  EXPECT_NE(out_.str(), "[]\n");
}

TEST_F(TokenizeCommand, BadCommandLinesAndFilesExitWithTwo) {
  EXPECT_EQ(run({path_}), 2);
  EXPECT_NE(err_.str().find("usage"), std::string::npos);
  EXPECT_EQ(run({path_, "a", "b"}), 2);
  const std::string missing = path_ + ".missing";
  EXPECT_EQ(run({missing, "text"}), 2);
  const std::string message = err_.str();
  // Finding the prefix at position 0 means the message starts with it; the next check holds the
  // message to one line.
  EXPECT_EQ(message.rfind("mirelo-gguf: " + missing + ": ", 0), 0u) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_TRUE(out_.str().empty());
}

}  // namespace
}  // namespace engine::tokenizer::testing

// An answer made of bytes: its sealed memory file, its JSON text, and how a responder
// hands it on.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/base64.hpp"
#include "shell/bytes_answer.hpp"
#include "shell/json.hpp"

namespace {

// Where the system makes no memory file (Windows), answers go as their text alone.
#define SKIP_WITHOUT_MEMORY_FILES() \
  if (!shell::SealedBytes::create()) GTEST_SKIP() << "no memory files on this system"

// Views the string's bytes as unsigned char without copying, so the span is only usable while s
// lives.
std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(SealedBytes, HoldsItsBytesUnchangeable) {
  SKIP_WITHOUT_MEMORY_FILES();
  // copy_of makes a memory file holding a copy of the bytes and reports itself sealed.
  auto b = shell::SealedBytes::copy_of(as_bytes("hello"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->sealed());
  EXPECT_EQ(b->size(), 5u);
#ifndef _WIN32
  // The seals are read back from the descriptor itself: shrink, grow and further seals must all be
  // set, and at least one of the two write seals.
  const int seals = ::fcntl(b->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_NE(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE), 0);
  EXPECT_LT(::write(b->fd(), "x", 1), 0) << "no write after the seal";
  EXPECT_NE(::ftruncate(b->fd(), 2), 0) << "no shrinking";
#endif
  std::vector<unsigned char> out(3);
  // read_at must fill the whole span from the offset: three bytes from offset 2 of five gives llo,
  // but from offset 3 only two remain, so it fails rather than reading short.
  ASSERT_TRUE(b->read_at(2, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "llo");
  EXPECT_FALSE(b->read_at(3, out)) << "past the end";
  // Even an empty read fails when the offset itself, 6, lies past the five-byte size.
  EXPECT_FALSE(b->read_at(6, std::span<unsigned char>{})) << "an offset past the end";
}

// The result of copy_of is dereferenced unchecked, so this helper belongs only in tests that have
// already passed the memory-file skip.
shell::BytesAnswer answer(std::vector<shell::BytesAnswer::Member> members, const std::string& bytes) {
  shell::BytesAnswer a;
  a.members = std::move(members);
  a.bytes = std::move(*shell::SealedBytes::copy_of(as_bytes(bytes)));
  return a;
}

TEST(BytesAnswer, ItsTextIsTheJsonLibrarys) {
  SKIP_WITHOUT_MEMORY_FILES();
  // Texts that need escaping, runs of Base64 after a text and alone, and no run at all.
  const std::string kNasty = "say \"hi\" \\ \b\f\n\r\t\x01\x1f\x7f \xc3\xa9t\xc3\xa9";
  struct Case {
    std::vector<shell::BytesAnswer::Member> members;
    std::string bytes;
  };
  // The second payload is one byte over three 64 KiB blocks, so its Base64 ends in two padding
  // characters; the third case has no run, so its bytes never appear in the text.
  const Case cases[] = {
      {{{"name", kNasty, false}, {"b", "", true}, {"url", "data:x;base64,", true}}, "foobar!"},
      {{{kNasty, "", true}}, std::string(3 * 64 * 1024 + 1, '\xff')},
      {{{"a", "1", false}, {"b", "2", false}}, "unused"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    shell::OrderedJson expected = shell::OrderedJson::object();
    const std::string b64 = shell::base64_encode(as_bytes(c.bytes));
    // OrderedJson keeps the members in their listed order, and each member marked then_base64 gets
    // the whole payload's Base64 appended to its text.
    for (const auto& m : c.members) expected[m.key] = m.then_base64 ? m.text + b64 : m.text;
    auto text = shell::bytes_answer_json(answer(c.members, c.bytes));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected.dump());
  }
  // Bytes still open to change are no answer.
  shell::BytesAnswer open;
  open.members = {{"b", "", true}};
  // create alone gives a file that is not sealed, which bytes_answer_json has to refuse.
  open.bytes = std::move(*shell::SealedBytes::create());
  EXPECT_FALSE(shell::bytes_answer_json(open));
}

TEST(BytesAnswer, AResponderHandsItOnOnceAsItsSinksTakeIt) {
  SKIP_WITHOUT_MEMORY_FILES();
  struct Heard {
    std::vector<std::string> texts;
    std::size_t bytes_answers = 0;
  };
  // Builds a responder that logs each text answer prefixed ok or no, and counts bytes answers only
  // when a bytes sink is given.
  auto responder = [](Heard& h, bool with_bytes_sink) {
    shell::Responder::BytesSink bytes;
    if (with_bytes_sink) bytes = [&h](shell::BytesAnswer) { ++h.bytes_answers; };
    return shell::Responder([&h](bool ok, std::string text) { h.texts.push_back((ok ? "ok " : "no ") + text); },
                            std::move(bytes));
  };
  const std::vector<shell::BytesAnswer::Member> kImage = {{"name", "a.png", false}, {"base64", "", true}};
  {
    Heard h;
    auto r = responder(h, true);
    // The first answer wins, so the later resolve and resolve_bytes reach neither sink.
    r.resolve_bytes(answer(kImage, "ab"));
    r.resolve("1");
    r.resolve_bytes(answer(kImage, "ab"));
    EXPECT_EQ(h.bytes_answers, 1u);
    EXPECT_TRUE(h.texts.empty()) << "answered once";
  }
  {
    Heard h;
    auto r = responder(h, false);
    r.resolve_bytes(answer(kImage, "ab"));
    // With no bytes sink the same answer reaches the text sink as its JSON, the Base64 of ab being
    // YWI=.
    EXPECT_EQ(h.texts, std::vector<std::string>{R"(ok {"name":"a.png","base64":"YWI="})"}) << "the text instead";
  }
  {
    // What a message cannot carry goes as the text, as it always went (a NUL, text that
    // is not UTF-8); bytes not sealed reject.
    Heard h;
    responder(h, true).resolve_bytes(answer({{"name", std::string("a\0b", 3), false}}, ""));
    responder(h, true).resolve_bytes(answer({{"name", "caf\xe9", false}}, ""));
    shell::BytesAnswer open;
    open.members = kImage;
    open.bytes = std::move(*shell::SealedBytes::create());
    responder(h, true).resolve_bytes(std::move(open));
    EXPECT_EQ(h.bytes_answers, 0u);
    EXPECT_EQ(h.texts, (std::vector<std::string>{R"(ok {"name":"a\u0000b"})", "ok {\"name\":\"caf\xe9\"}",
                                                 R"(no "the answer's bytes are not sealed")"}));
  }
}

}  // namespace

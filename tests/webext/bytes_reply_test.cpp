// An answer made of bytes as the web process reads it: the object it builds is the one
// the answer's JSON text gives, and whatever the message does not hold to (the file's
// seals, size, kind and bound; the members' bounds; the message's form) is no object,
// which the bridge answers as a reply it cannot read.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes_reply.hpp"
#include "protocol.hpp"
#include "shell/bytes_answer.hpp"

namespace {

namespace ipc = shell::gtk::ipc;

struct Member {
  std::string key, text;
  bool then_base64;
};

const std::vector<Member> kImage = {
    {"name", "Affiche \xc3\xa9t\xc3\xa9.png", false},
    {"mime", "image/png", false},
    {"base64", "", true},
    {"dataUrl", "data:image/png;base64,", true}};

// A memory file holding `bytes`, with `seals` added.
int memory_file(const std::string& bytes, int seals) {
  int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  if (seals && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}
constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// The reply message over `fd` (which it takes), saying `size`; fd < 0: no file list.
WebKitUserMessage* reply(const std::vector<Member>& members, int fd, guint64 size, gint32 index = 0) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssb)"));
  for (const Member& m : members) g_variant_builder_add(&b, "(ssb)", m.key.c_str(), m.text.c_str(), m.then_base64);
  GVariant* params = g_variant_new("(@a(ssb)ht)", g_variant_builder_end(&b), index, size);
  GUnixFDList* files = nullptr;
  if (fd >= 0) {
    files = g_unix_fd_list_new_from_array(&fd, 1);
  }
  WebKitUserMessage* m = webkit_user_message_new_with_fd_list(ipc::kReplyBytes, params, files);
  if (files) g_object_unref(files);
  return WEBKIT_USER_MESSAGE(g_object_ref_sink(m));
}

class BytesReply : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = jsc_virtual_machine_new();
    page = jsc_context_new_with_virtual_machine(vm);
    probe = jsc_context_new_with_virtual_machine(vm);
  }
  void TearDown() override {
    g_object_unref(probe);
    g_object_unref(page);
    g_object_unref(vm);
  }
  // JSON.stringify of the object read from `message` (taken), or "none".
  std::string read(WebKitUserMessage* message) {
    JSCValue* v = shell::gtk::bytes_reply_object(message, page, probe);
    g_object_unref(message);
    if (!v) return "none";
    jsc_context_set_value(page, "v", v);
    g_object_unref(v);
    JSCValue* text = jsc_context_evaluate(page,
        "Object.getPrototypeOf(v) === Object.prototype && Object.keys(v).every(function (k) {"
        "  var d = Object.getOwnPropertyDescriptor(v, k); return d.writable && d.enumerable && d.configurable; })"
        "  ? JSON.stringify(v) : 'not a plain object'", -1);
    char* s = jsc_value_to_string(text);
    std::string out = s;
    g_free(s);
    g_object_unref(text);
    return out;
  }
  JSCVirtualMachine* vm = nullptr;
  JSCContext* page = nullptr;
  JSCContext* probe = nullptr;
};

TEST_F(BytesReply, BuildsTheObjectOfTheAnswersJsonText) {
  for (bool engine_writes_base64 : {true, false}) {
    if (!engine_writes_base64) {
      // As an engine without Uint8Array's toBase64: the extension writes it.
      JSCValue* gone = jsc_context_evaluate(probe, "delete Uint8Array.prototype.toBase64", -1);
      g_object_unref(gone);
    }
    for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 1000, 300001}) {
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
      shell::BytesAnswer answer;
      for (const Member& m : kImage) answer.members.push_back({m.key, m.text, m.then_base64});
      auto sealed = shell::SealedBytes::copy_of({reinterpret_cast<const unsigned char*>(bytes.data()), size});
      answer.bytes = std::move(*sealed);
      // The answer's JSON text as the page would have read it.
      JSCValue* parsed = jsc_value_new_from_json(page, shell::bytes_answer_json(answer)->c_str());
      char* expected = jsc_value_to_json(parsed, 0);
      EXPECT_EQ(read(reply(kImage, memory_file(bytes, kSealed), size)), expected)
          << size << ' ' << engine_writes_base64;
      g_free(expected);
      g_object_unref(parsed);
    }
  }
  // Sealed against further writes only, as a file written with write() may be.
  EXPECT_EQ(read(reply(kImage, memory_file("ab", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE), 2)),
            "{\"name\":\"Affiche \xc3\xa9t\xc3\xa9.png\",\"mime\":\"image/png\",\"base64\":\"YWI=\","
            "\"dataUrl\":\"data:image/png;base64,YWI=\"}");
  // Members without the bytes, and a file of none.
  EXPECT_EQ(read(reply({{"a", "1", false}, {"b", "", true}}, memory_file("", kSealed), 0)), R"({"a":"1","b":""})");
}

TEST_F(BytesReply, WhatTheMessageDoesNotHoldToIsNoObject) {
  const std::string bytes = "abcdef";
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[1]);
  char file_name[] = "/tmp/bytes-reply-XXXXXX";
  int plain = ::mkstemp(file_name);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::write(plain, bytes.data(), bytes.size()), 6);
  ::unlink(file_name);
  // A file past the bound, sealed: its pages are never written, so it costs nothing.
  int huge = ::memfd_create("huge", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(::ftruncate(huge, ipc::kMaxReplyBytes + 1), 0);
  ASSERT_EQ(::fcntl(huge, F_ADD_SEALS, kSealed), 0);
  std::vector<Member> many(ipc::kMaxReplyMembers + 1, Member{"k", "v", false});
  std::vector<Member> long_key = {{std::string(ipc::kMaxReplyText + 1, 'k'), "v", false}};
  std::vector<Member> long_text = {{"k", std::string(ipc::kMaxReplyText + 1, 'v'), true}};

  struct Case {
    const char* what;
    WebKitUserMessage* message;
  };
  const Case cases[] = {
      {"an unsealed file", reply(kImage, memory_file(bytes, 0), 6)},
      {"a file that may still be written", reply(kImage, memory_file(bytes, F_SEAL_SHRINK | F_SEAL_GROW), 6)},
      {"a file that may still grow", reply(kImage, memory_file(bytes, F_SEAL_SHRINK | F_SEAL_WRITE), 6)},
      {"a file that may still shrink", reply(kImage, memory_file(bytes, F_SEAL_GROW | F_SEAL_WRITE), 6)},
      {"a size said larger", reply(kImage, memory_file(bytes, kSealed), 7)},
      {"a size said smaller", reply(kImage, memory_file(bytes, kSealed), 5)},
      {"a file on disk", reply(kImage, plain, 6)},
      {"a pipe", reply(kImage, pipe_ends[0], 0)},
      {"a file past the bound", reply(kImage, huge, ipc::kMaxReplyBytes + 1)},
      {"no file list", reply(kImage, -1, 6)},
      {"an index past the list", reply(kImage, memory_file(bytes, kSealed), 6, 1)},
      {"a negative index", reply(kImage, memory_file(bytes, kSealed), 6, -1)},
      {"too many members", reply(many, memory_file(bytes, kSealed), 6)},
      {"a key too long", reply(long_key, memory_file(bytes, kSealed), 6)},
      {"a text too long", reply(long_text, memory_file(bytes, kSealed), 6)},
      {"another form",
       WEBKIT_USER_MESSAGE(g_object_ref_sink(webkit_user_message_new(ipc::kReplyBytes, g_variant_new("(s)", "x"))))},
      {"no parameters", WEBKIT_USER_MESSAGE(g_object_ref_sink(webkit_user_message_new(ipc::kReplyBytes, nullptr)))},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.message), "none") << c.what;
  // At the bounds it still reads.
  std::vector<Member> most(ipc::kMaxReplyMembers, Member{"k", "v", false});
  most.back() = {std::string(ipc::kMaxReplyText, 'k'), std::string(ipc::kMaxReplyText, 'v'), false};
  EXPECT_NE(read(reply(most, memory_file(bytes, kSealed), 6)), "none");
}

}  // namespace

// An answer made of bytes, read in the web process: the memory file checked and read,
// the Base64 written by the engine, the object built as JSON.parse would build it.
#include "bytes_reply.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol.hpp"

namespace shell::gtk {

namespace {

// The answer's memory file, when it is what the message says: sealed against change, of
// the size announced, within the bound; -1 otherwise.
int answer_file(WebKitUserMessage* reply, gint32 index, guint64 size) {
  GUnixFDList* files = webkit_user_message_get_fd_list(reply);
  if (!files || index < 0 || index >= g_unix_fd_list_get_length(files) || size > ipc::kMaxReplyBytes) return -1;
  int fd = g_unix_fd_list_get(files, index, nullptr);  // our own duplicate
  if (fd < 0) return -1;
  constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
  struct stat st {};
  int seals = ::fcntl(fd, F_GET_SEALS);  // only a memory file has seals
  // No more writes: sealed against writing, or against any write from now on (the writer
  // never mapped it writable: it writes with write()).
  const bool fixed = seals >= 0 && (seals & kSizeSeals) == kSizeSeals && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE));
  if (!fixed || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<guint64>(st.st_size) != size) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Standard padded Base64, for an engine whose typed arrays cannot write it themselves.
std::string base64_of(const unsigned char* b, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (std::size_t rest = n - i) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | (rest == 2 ? std::uint32_t(b[i + 1]) << 8 : 0);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// The Base64 of the file's `size` bytes as a string, or nothing when they cannot be read.
// The bytes are read into a typed array of our world (the web process takes no array over
// memory the engine did not allocate, such as a mapping of the file), whose toBase64 the
// page cannot replace writes the text: several times as fast as encoding here and
// reading that text into a string.
JSCValue* base64_string(JSCContext* probe, int fd, std::size_t size) {
  if (size == 0) return jsc_value_new_string(probe, "");
  JSCValue* bytes = jsc_value_new_typed_array(probe, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  auto* data = bytes ? static_cast<unsigned char*>(jsc_value_typed_array_get_data(bytes, &length)) : nullptr;
  if (!data || length != size) {
    jsc_context_clear_exception(probe);
    if (bytes) g_object_unref(bytes);
    return nullptr;
  }
  // The file is sealed against shrinking, so its mapping stays whole while it is copied.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    g_object_unref(bytes);
    return nullptr;
  }
  std::memcpy(data, mapped, size);
  ::munmap(mapped, size);
  JSCValue* text = jsc_value_object_invoke_method(bytes, "toBase64", G_TYPE_NONE);
  if (jsc_context_get_exception(probe) || !text || !jsc_value_is_string(text)) {
    jsc_context_clear_exception(probe);
    if (text) g_object_unref(text);
    std::string encoded = base64_of(data, size);
    GBytes* utf8 = g_bytes_new_static(encoded.data(), encoded.size());
    text = jsc_value_new_string_from_bytes(probe, utf8);
    g_bytes_unref(utf8);
  }
  // The array goes with the collector's next round (moving its buffer to an empty one
  // would not free it sooner: the engine copies it).
  g_object_unref(bytes);
  return text;
}

}  // namespace

JSCValue* bytes_reply_object(WebKitUserMessage* reply, JSCContext* context, JSCContext* probe) {
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kReplyBytesFormat))) return nullptr;
  GVariant* members = nullptr;
  gint32 index = -1;
  guint64 size = 0;
  g_variant_get(params, "(@a(ssb)ht)", &members, &index, &size);
  const gsize count = g_variant_n_children(members);
  bool fits = count <= ipc::kMaxReplyMembers;
  bool wants_bytes = false;
  for (gsize i = 0; fits && i < count; ++i) {
    gsize key = 0, text = 0;
    gboolean then_base64 = FALSE;
    GVariant* member = g_variant_get_child_value(members, i);
    GVariant* k = g_variant_get_child_value(member, 0);
    GVariant* t = g_variant_get_child_value(member, 1);
    g_variant_get_string(k, &key);
    g_variant_get_string(t, &text);
    g_variant_get_child(member, 2, "b", &then_base64);
    fits = key <= ipc::kMaxReplyText && text <= ipc::kMaxReplyText;
    wants_bytes = wants_bytes || then_base64;
    g_variant_unref(k);
    g_variant_unref(t);
    g_variant_unref(member);
  }
  const int fd = fits ? answer_file(reply, index, size) : -1;
  JSCValue* base64 = fd >= 0 && wants_bytes ? base64_string(probe, fd, static_cast<std::size_t>(size)) : nullptr;
  if (fd >= 0) ::close(fd);
  if (fd < 0 || (wants_bytes && !base64)) {
    g_variant_unref(members);
    return nullptr;
  }

  JSCValue* join = wants_bytes ? jsc_context_evaluate(probe, "(function (a, b) { return a + b; })", -1) : nullptr;
  JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
  constexpr auto kFlags = static_cast<JSCValuePropertyFlags>(
      JSC_VALUE_PROPERTY_CONFIGURABLE | JSC_VALUE_PROPERTY_ENUMERABLE | JSC_VALUE_PROPERTY_WRITABLE);
  GVariantIter iter;
  g_variant_iter_init(&iter, members);
  const char *key = nullptr, *text = nullptr;
  gboolean then_base64 = FALSE;
  while (g_variant_iter_next(&iter, "(&s&sb)", &key, &text, &then_base64)) {
    JSCValue* value;
    if (!then_base64) {
      value = jsc_value_new_string(context, text);
    } else if (!*text) {
      value = JSC_VALUE(g_object_ref(base64));
    } else {
      // The engine's own concatenation: the text before the Base64 without a copy of it.
      JSCValue* head = jsc_value_new_string(probe, text);
      value = jsc_value_function_call(join, JSC_TYPE_VALUE, head, JSC_TYPE_VALUE, base64, G_TYPE_NONE);
      g_object_unref(head);
    }
    jsc_value_object_define_property_data(object, key, kFlags, value);
    g_object_unref(value);
  }
  const bool failed = jsc_context_get_exception(context) || jsc_context_get_exception(probe);
  jsc_context_clear_exception(context);
  jsc_context_clear_exception(probe);
  if (join) g_object_unref(join);
  if (base64) g_object_unref(base64);
  g_variant_unref(members);
  if (failed) {
    g_object_unref(object);
    return nullptr;
  }
  return object;
}

}  // namespace shell::gtk

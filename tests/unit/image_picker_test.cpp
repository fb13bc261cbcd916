/*
 * Checks the pick_ad_image command and the functions behind it. The dialog's answer, a path or a
 * file URL, is turned into a local path. The name's extension alone chooses the MIME type. The
 * file is read and answered as JSON with name, mime, base64 and a data URL, either streamed into
 * text or held as bytes in a memory file. TempDir gives each test a folder of its own. picked_json
 * and answer_text turn expected and actual answers into comparable text. Failures are tested one
 * by one: unsupported type, system read errors, size limit, invalid URL and non-regular files.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "command_fixture.hpp"
#include "lib/image_picker.hpp"
#include "shell/base64.hpp"

namespace {

namespace fs = std::filesystem;
using command_test::CommandApp;
using command_test::rejected;
using command_test::resolved;

// A folder of its own per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in the buffer in place, so the created name is read back from
  // tmpl. On failure it throws, so no test runs without its folder.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "picker-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // Uses the error_code overload, so a failed removal never throws out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The stream is a temporary, so it is closed and flushed at the end of the statement, before the
  // path is returned and read. An existing file of that name is overwritten, and binary mode keeps
  // the bytes as given.
  fs::path write(const std::string& name, const std::string& bytes) const {
    fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  fs::path path_;
};

// The length is passed explicitly because the bytes contain a NUL, which would end a plain
// C-string conversion early.
const std::string kJpegBytes = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);

// The OrderedJson keeps insertion order, and the reply is compared as text, so the key order name,
// mime, base64, dataUrl is part of the expectation. For example, mime image/png and base64 YWI=
// give the dataUrl data:image/png;base64,YWI=.
std::string picked_json(const std::string& name, const std::string& mime, const std::string& base64) {
  shell::OrderedJson j;
  j["name"] = name;
  j["mime"] = mime;
  j["base64"] = base64;
  j["dataUrl"] = "data:" + mime + ";base64," + base64;
  return j.dump();
}

// What the page would get of an answer, as JSON text.
shell::Result<std::string> answer_text(const shell::Result<lumoria::AdImageAnswer>& answer) {
  // An error passes through, and a string answer is already JSON. A BytesAnswer is turned into
  // text by bytes_answer_json, so both kinds of answer compare against the same expected text.
  if (!answer) return shell::fail(answer.error());
  if (auto* text = std::get_if<std::string>(&*answer)) return *text;
  return shell::bytes_answer_json(std::get<shell::BytesAnswer>(*answer));
}

// The dialog answers `pick` for every call.
void answer_dialog_with(CommandApp& c, shell::FilePick pick) {
  // The pick is copied into the lambda, so it outlives this function and every later dialog call
  // gets the same answer.
  c.backend->on_pick_file = [pick](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    return std::optional<shell::FilePick>(pick);
  };
}

// No pick is set on the backend, and the command resolves null. The dialog must still have been
// shown exactly once, with this title and a single "Images" filter of four lower-case extensions.
TEST(ImagePicker, ShowsTheImageDialogAndCancellingAnswersNull) {
  CommandApp c;
  EXPECT_EQ(c.call_and_wait("pick_ad_image"), resolved("null"));
  auto dialogs = c.backend->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Choisir une image publicitaire");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Images");
  EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
}

// The extension is matched without regard to case, and only after the last dot ("archive.tar.webp"
// is webp). "..png" is accepted while ".png", "photo." and "photo.pngx" are refused. Quotes,
// backslashes and control characters in a name only need JSON escaping.
TEST(ImagePicker, AnswersByTheFileNameAndReadsOnlyAcceptedNames) {
  struct Case {
    std::string name;
    bool create;          // refused names are never created: a read would fail differently
    std::string content;
    std::string mime;     // empty: refused
  };
  const std::string png = "\x89PNG\r\n\x1a\n";
  const Case cases[] = {
      {"photo.PNG", true, png, "image/png"},
      {"a.JPEG", true, kJpegBytes, "image/jpeg"},
      {"b.jpg", true, kJpegBytes, "image/jpeg"},
      {"archive.tar.webp", true, "RIFF", "image/webp"},
      {"x.png", true, kJpegBytes, "image/png"},  // the content is never looked at
      {"Affiche été.PNG", true, png, "image/png"},
      {"..png", true, png, "image/png"},
      {"say \"hi\" \\ now.png", true, png, "image/png"},
      {"line\nbreak\ttab\x01.png", true, png, "image/png"},
      {"empty.png", true, "", "image/png"},
      {"clip.gif", false, "", ""},
      {"photo.", false, "", ""},
      {".png", false, "", ""},
      {"README", false, "", ""},
      {"photo.pngx", false, "", ""},
      {"photo.p ng", false, "", ""},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    CommandApp c;
    // Refused names point at files that do not exist. So the expected unsupported_image_type shows
    // the type is checked before any read; a read would answer "No such file or directory".
    fs::path path = tc.create ? dir.write(tc.name, tc.content) : dir.path() / tc.name;
    answer_dialog_with(c, path);
    auto reply = c.call_and_wait("pick_ad_image");
    if (tc.mime.empty()) {
      EXPECT_EQ(reply, rejected("unsupported_image_type")) << tc.name;
      continue;
    }
    // The expected Base64 comes from shell::base64_encode, which Base64IsTheStandardPaddedForm
    // checks on its own.
    std::string b64 = shell::base64_encode(
        {reinterpret_cast<const unsigned char*>(tc.content.data()), tc.content.size()});
    EXPECT_EQ(reply, resolved(picked_json(tc.name, tc.mime, b64))) << tc.name;
  }
}

// With zero bytes the base64 field is empty, and the data URL ends right after its comma.
TEST(ImagePicker, AnEmptyFileEndsTheDataUrlAfterTheComma) {
  TempDir dir;
  CommandApp c;
  answer_dialog_with(c, dir.write("empty.png", ""));
  EXPECT_EQ(c.call_and_wait("pick_ad_image"),
            resolved(R"({"name":"empty.png","mime":"image/png","base64":"","dataUrl":"data:image/png;base64,"})"));
}

// The system's message and error number are passed on as the rejection text. A missing parent
// folder gives the same text as a missing file.
TEST(ImagePicker, ReadFailuresAnswerTheSystemText) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.png");
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path() / "gone.png", "No such file or directory (os error 2)"},
      {dir.path() / "folder.png", "Is a directory (os error 21)"},
      {dir.path() / "missing" / "x.png", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : cases) {
    CommandApp c;
    answer_dialog_with(c, path);
    EXPECT_EQ(c.call_and_wait("pick_ad_image"), rejected(text)) << path;
  }
}

// The file is removed inside the dialog callback, after the choice is made and before the command
// reads. So the failure comes from the read, not from the dialog.
TEST(ImagePicker, AFileRemovedAfterTheChoiceIsAReadError) {
  TempDir dir;
  fs::path path = dir.write("photo.png", "x");
  CommandApp c;
  c.backend->on_pick_file = [path](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    fs::remove(path);  // between the user's choice and the reading
    return std::optional<shell::FilePick>(path);
  };
  EXPECT_EQ(c.call_and_wait("pick_ad_image"), rejected("No such file or directory (os error 2)"));
}

// A name that is not UTF-8 is replaced by "image", while its ".png" still gives image/png. "ab"
// encodes to YWI=.
TEST(ImagePicker, ANameThatIsNotUtf8BecomesImage) {
  TempDir dir;
  fs::path path = dir.write("\xFF\xFE.png", "ab");
  CommandApp c;
  answer_dialog_with(c, path);
  EXPECT_EQ(c.call_and_wait("pick_ad_image"), resolved(picked_json("image", "image/png", "YWI=")));
  // An extension that is not UTF-8 is no extension.
  CommandApp d;
  answer_dialog_with(d, dir.write("photo.\xFF", "ab"));
  EXPECT_EQ(d.call_and_wait("pick_ad_image"), rejected("unsupported_image_type"));
}

TEST(ImagePicker, FileUrlAnswersAreTurnedIntoLocalPaths) {
  TempDir dir;
  dir.write("with space.png", "ab");
  std::string folder = dir.path().string();
  struct Case {
    std::string url;
    std::string answer;  // JSON of the reply, or the rejection text
    bool ok;
  };
  const Case cases[] = {
      {"file://" + folder + "/with%20space.png", picked_json("with space.png", "image/png", "YWI="), true},
      {"file://localhost" + folder + "/with%20space.png", picked_json("with space.png", "image/png", "YWI="), true},
      {"FILE://LOCALHOST" + folder + "/with space.png", picked_json("with space.png", "image/png", "YWI="), true},
      {"file://otherhost" + folder + "/with%20space.png", "invalid_file_path", false},
      {"https://example.com/x.png", "invalid_file_path", false},
      {"not a url", "invalid_file_path", false},
      {"file:///a%00b.png", "invalid_file_path", false},
  };
  for (const auto& tc : cases) {
    CommandApp c;
    answer_dialog_with(c, tc.url);
    EXPECT_EQ(c.call_and_wait("pick_ad_image"), tc.ok ? resolved(tc.answer) : rejected(tc.answer)) << tc.url;
  }
}

// On this system %2F decodes into a real separator, and %25 gives a literal "%". A bad escape such
// as %zz is kept as it is. ".." segments are resolved in the text, so /x/../y.png becomes /y.png.
TEST(ImagePicker, FileUrlDecoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file:///caf%C3%A9.png", "/café.png"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///100%25", "/100%"},
      {"file:///bad%zz", "/bad%zz"},
      {"file:///x/../y.png", "/y.png"},
  };
  for (const auto& [url, path] : cases) {
    auto p = lumoria::file_url_to_path(url);
    ASSERT_TRUE(p) << url;
    EXPECT_EQ(p->string(), path) << url;
  }
}

// The file is one byte over kMaxAdImageBytes, and image_too_large comes back without a read. Then
// an explicit limit is passed to the read functions: a 100-byte file fails with a limit of 99 and
// succeeds with 100, so the limit allows exactly that many bytes.
TEST(ImagePicker, AFileAboveTheLimitIsRefusedUnread) {
  TempDir dir;
  fs::path path = dir.path() / "huge.png";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(lumoria::kMaxAdImageBytes + 1)), 0);  // sparse: costs nothing
    ::close(fd);
  }
  CommandApp c;
  answer_dialog_with(c, path);
  EXPECT_EQ(c.call_and_wait("pick_ad_image"), rejected("image_too_large"));
  // The limit also holds for what is actually read, whatever the size announced.
  auto small = lumoria::read_ad_image_reply(dir.write("grown.png", std::string(100, 'x')), "g.png", "image/png", 99);
  EXPECT_EQ(small, shell::Result<std::string>(shell::fail("image_too_large")));
  auto at_limit = lumoria::read_ad_image_reply(dir.path() / "grown.png", "g.png", "image/png", 100);
  ASSERT_TRUE(at_limit);
  const std::string expected =
      picked_json("g.png", "image/png", shell::base64_encode(std::vector<unsigned char>(100, 'x')));
  EXPECT_EQ(*at_limit, expected);
  // And for the bytes the memory file takes.
  EXPECT_EQ(answer_text(lumoria::read_ad_image(dir.path() / "grown.png", "g.png", "image/png", 99)),
            shell::Result<std::string>(shell::fail("image_too_large")));
  EXPECT_EQ(answer_text(lumoria::read_ad_image(dir.path() / "grown.png", "g.png", "image/png", 100)),
            shell::Result<std::string>(expected));
}

// kChunk is 196608 bytes, a multiple of 3, so each full chunk encodes to whole groups with no
// padding in the middle. The sizes sit on both sides of one, two and three chunks. Their
// remainders mod 3 (0, 1 and 2) cover each padding form; 3*kChunk+5 leaves 2.
TEST(ImagePicker, TheReplyIsTheJsonLibrarysTextForEveryLength) {
  // Lengths around the reading chunk (whole Base64 groups) and every padding; names that
  // need escaping. Both ways in (the file streamed, the bytes in memory) give the text the
  // JSON library writes for the same fields.
  constexpr std::size_t kChunk = 3 * 64 * 1024;
  const std::size_t sizes[] = {0, 1, 2, 3, 4, kChunk - 1, kChunk, kChunk + 1, kChunk + 2, 2 * kChunk, 3 * kChunk + 5};
  const std::pair<std::string, std::string> names[] = {{"a.png", "image/png"},
                                                       {"say \"hi\" \\ \b\f\n\r\t\x01\x1f\x7f été.webp", "image/webp"}};
  TempDir dir;
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    // The bytes are worked out from the index, so each size gets varied content that repeats from
    // run to run.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const auto& [name, mime] : names) {
      std::string expected = picked_json(name, mime, shell::base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), size}));
      // A limit of 1 << 30 is far above every size, so the limit never decides the result here.
      // f.png is rewritten on each pass.
      auto streamed = lumoria::read_ad_image_reply(dir.write("f.png", bytes), name, mime, 1 << 30);
      ASSERT_TRUE(streamed) << streamed.error();
      EXPECT_EQ(*streamed, expected) << size << ' ' << name;
      EXPECT_EQ(lumoria::ad_image_reply(name, mime, {reinterpret_cast<const unsigned char*>(bytes.data()), size}), expected)
          << size << ' ' << name;
      auto sealed = lumoria::read_ad_image(dir.path() / "f.png", name, mime, 1 << 30);
      ASSERT_TRUE(sealed) << sealed.error();
      // Only when a memory file can be created must read_ad_image answer with bytes, and with
      // exactly size of them. Otherwise only the text is compared.
      if (shell::SealedBytes::create()) {
        ASSERT_TRUE(std::holds_alternative<shell::BytesAnswer>(*sealed)) << "the bytes go in a memory file";
        EXPECT_EQ(std::get<shell::BytesAnswer>(*sealed).bytes.size(), size);
      }
      EXPECT_EQ(answer_text(sealed), shell::Result<std::string>(expected)) << size << ' ' << name;
    }
  }
}

// A pipe, a device or a folder named as an image: refused at once, never waited on (a
// FIFO's open waits for a writer, its read for an end; /dev/zero never ends). Each pick
// is waited for with a bound, so that the fault coming back fails the test, not hangs it.
TEST(ImagePicker, AnythingButARegularFileIsRefusedAtOnce) {
  // The symlink is followed, so z.png is judged by /dev/zero, a device, and gets the same text as
  // the FIFO.
  TempDir dir;
  const fs::path fifo = dir.path() / "x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "y.png");
  fs::create_symlink("/dev/zero", dir.path() / "z.png");
  const std::string kNotReadable = "Invalid argument (os error 22)";
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, kNotReadable},
      {dir.path() / "y.png", "Is a directory (os error 21)"},
      {dir.path() / "z.png", kNotReadable},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path.string());
    CommandApp c;
    answer_dialog_with(c, path);
    auto answer = c.call("pick_ad_image");
    // The wait has a 10-second bound, so a pick blocked on the FIFO fails the test instead of
    // hanging it.
    const bool settled = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!settled) {
      // A reader stuck on the FIFO: give it a writer that ends at once, so that the run
      // time can join its pool.
      for (int i = 0; i < 100; ++i) {
        // A non-blocking write open of a FIFO fails while there is no reader, so it is retried for
        // about one second. Once it opens, closing it at once gives a blocked reader end-of-file
        // and lets it return.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) {
          ::close(w);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The assertion comes after the unblocking, so a failing case still leaves no thread waiting
    // on the FIFO.
    ASSERT_TRUE(settled) << "the pick never settled";
    EXPECT_EQ(answer.get(), rejected(text));
  }
  // The same for the reading itself, whatever the name.
  EXPECT_EQ(lumoria::read_ad_image_reply("/dev/zero", "z.png", "image/png", 1 << 20),
            shell::Result<std::string>(shell::fail(kNotReadable)));
  // read_ad_image refuses the device with the same text as read_ad_image_reply.
  EXPECT_EQ(answer_text(lumoria::read_ad_image("/dev/zero", "z.png", "image/png", 1 << 20)),
            shell::Result<std::string>(shell::fail(kNotReadable)));
}

// The expected bytes are read from the same file with ifstream, so the reply must hold everything
// the file yields up to its end, not the size its metadata reports.
TEST(ImagePicker, ARegularFileOfAnotherSizeThanAnnouncedIsReadWhole) {
  // A regular file announcing 0 bytes that has more, as a file that grew while read.
  std::ifstream in("/proc/version", std::ios::binary);
  std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(version.empty());
  auto grown = lumoria::read_ad_image_reply("/proc/version", "v.png", "image/png", 1 << 20);
  ASSERT_TRUE(grown) << grown.error();
  const std::string expected = picked_json(
      "v.png", "image/png", shell::base64_encode({reinterpret_cast<const unsigned char*>(version.data()), version.size()}));
  EXPECT_EQ(*grown, expected);
  EXPECT_EQ(answer_text(lumoria::read_ad_image("/proc/version", "v.png", "image/png", 1 << 20)),
            shell::Result<std::string>(expected));
}

// The known vectors cover each padding length. The last one uses the two symbols of the standard
// alphabet beyond letters and digits.
TEST(ImagePicker, Base64IsTheStandardPaddedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the two characters beyond letters and digits
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(shell::base64_encode({reinterpret_cast<const unsigned char*>(in.data()), in.size()}), out) << out;
  }
  // Every length and byte value against libsodium's encoder.
  std::vector<unsigned char> bytes;
  for (int len = 0; len < 300; ++len) {
    // The length libsodium reports includes the terminating NUL it writes, hence the resize to
    // size - 1. The byte is added after the comparison, so pass len compares an input of len
    // bytes.
    std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string expected(size, '\0');
    sodium_bin2base64(expected.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    expected.resize(size - 1);
    ASSERT_EQ(shell::base64_encode(bytes), expected) << len;
    // The value grows with len and wraps modulo 256, so over 300 passes many different byte values
    // are added.
    bytes.push_back(static_cast<unsigned char>(len * 167 + 13));
  }
}

}  // namespace

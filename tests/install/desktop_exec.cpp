// The command a launcher would run for a desktop entry given one URL, read as GLib's
// launcher reads it: the Exec key's string value (its escapes undone), the field codes
// (%% a percent sign, %u the URL, quoted), then the shell-like quoting. Prints each
// argument followed by a NUL, so that the install check compares the exact words.
//   desktop_exec <entry> <url>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: desktop_exec <entry> <url>\n");
    return 2;
  }
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, argv[1], G_KEY_FILE_NONE, &error)) {
    std::fprintf(stderr, "desktop_exec: %s\n", error->message);
    return 1;
  }
  g_autofree gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
  if (!exec) {
    std::fprintf(stderr, "desktop_exec: %s\n", error->message);
    return 1;
  }
  std::string command;
  for (const char* p = exec; *p; ++p) {
    if (*p != '%') {
      command += *p;
      continue;
    }
    if (!*++p) break;
    if (*p == '%') {
      command += '%';
    } else if (*p == 'u' || *p == 'U') {
      g_autofree gchar* quoted = g_shell_quote(argv[2]);
      command += quoted;
    }
    // Any other field code stands for nothing with one URL and no files.
  }
  g_auto(GStrv) words = nullptr;
  if (!g_shell_parse_argv(command.c_str(), nullptr, &words, &error)) {
    std::fprintf(stderr, "desktop_exec: cannot parse `%s`: %s\n", command.c_str(), error->message);
    return 1;
  }
  for (gchar** w = words; *w; ++w) std::fwrite(*w, 1, std::strlen(*w) + 1, stdout);
  return 0;
}

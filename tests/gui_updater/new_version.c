/* The release the updater tests install: it records that it started (its version, its
 * process id, the program file it runs from and its arguments) in the file named by
 * LUMORIA_NEW_VERSION_RECORD, then exits 0. Asked for --version, as the install step asks
 * a new program before it puts it in place, it prints its version and records nothing.
 *
 * Built again as programs that cannot start (a shared library or their loader missing)
 * and as one that never answers --version (HANG_ON_VERSION). */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef NEEDS_ABSENT_LIBRARY
int lumoria_absent_library_call(void);
#endif

int main(int argc, char** argv) {
#ifdef NEEDS_ABSENT_LIBRARY
  /* A real call, so that the link keeps the library as needed. */
  if (argc < 0) return lumoria_absent_library_call();
#endif
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
#ifdef HANG_ON_VERSION
    for (;;) pause();
#endif
    puts("Lumoria Desktop 0.2.0");
    return 0;
  }
  const char* path = getenv("LUMORIA_NEW_VERSION_RECORD");
  if (!path || !*path) return 2;
  char exe[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';

  /* Written under another name and renamed, so the test never reads half a record. */
  char tmp[PATH_MAX];
  if (snprintf(tmp, sizeof tmp, "%s.part", path) >= (int)sizeof tmp) return 3;
  FILE* f = fopen(tmp, "w");
  if (!f) return 4;
  fprintf(f, "version=0.2.0\npid=%ld\nexe=%s\nargc=%d\n", (long)getpid(), exe, argc);
  for (int i = 1; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
  if (fclose(f) != 0) return 5;
  return rename(tmp, path) == 0 ? 0 : 6;
}

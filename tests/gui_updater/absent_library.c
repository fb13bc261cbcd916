/* A shared library linked under a name (its soname) that no file on the machine has:
 * a program that needs it cannot start. */
int lumoria_absent_library_call(void) { return 7; }

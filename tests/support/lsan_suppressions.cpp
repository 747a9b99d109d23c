// Built into every test program of a build with the address sanitizer:
// leak reports from system libraries that tests load but do not own.
// fontconfig keeps its configuration for the life of the process (GTK never
// calls FcFini), so what GTK's start-up loaded is still held at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

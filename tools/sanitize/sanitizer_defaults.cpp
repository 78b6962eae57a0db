// Sanitizer settings built into every program of a sanitizer build, so that
// a test run needs no environment of its own. Settings given in ASAN_OPTIONS,
// LSAN_OPTIONS or UBSAN_OPTIONS still take precedence.
extern "C" {

// Leaks inside the MPI library are suppressed (see lsan.supp); leaks in this
// project's own code still fail the run.
const char* __lsan_default_options() {
  return "suppressions=" GATHER_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"

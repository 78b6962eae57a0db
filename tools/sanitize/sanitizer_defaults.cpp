// Sanitizer settings built into every program of a sanitizer build, so that
// a test run needs no environment of its own. Settings given in ASAN_OPTIONS,
// LSAN_OPTIONS or UBSAN_OPTIONS still take precedence.
extern "C" {

// Leaks inside the MPI library are suppressed (lsan.supp names them by the
// library's frames). The library unloads its components before the leak
// report, so their frames cannot be named then; full unwinding at allocation
// time records the frames of the library that called them. Leaks in this
// project's own code still fail the run.
const char* __lsan_default_options() {
  return "suppressions=" GATHER_LSAN_SUPPRESSIONS ":fast_unwind_on_malloc=0:print_suppressions=0";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"

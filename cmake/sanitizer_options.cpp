// Linked into every program of a sanitizer build: the runtime reads these
// defaults before main. Reports go to files named after the kind and the
// process id, so the reports of child processes, whose standard error a
// test may capture or discard, are still found. An environment's
// ASAN_OPTIONS or UBSAN_OPTIONS still adds to them.
extern "C" const char* __asan_default_options() {
  return "log_path=" TW_SANITIZER_REPORTS "/asan:detect_leaks=1:detect_stack_use_after_return=0";
}

extern "C" const char* __ubsan_default_options() {
  return "log_path=" TW_SANITIZER_REPORTS "/ubsan:print_stacktrace=1:halt_on_error=1";
}

extern "C" const char* __lsan_default_options() { return "log_path=" TW_SANITIZER_REPORTS "/lsan"; }

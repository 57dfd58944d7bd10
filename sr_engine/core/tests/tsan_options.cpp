// Options of the thread sanitizer for the GL suites (read only in a
// thread-sanitizer build). Mesa (llvmpipe) and LLVM's JIT are not built with
// the sanitizer: their own locks and fences between the caller and the
// rasteriser threads look like races and lock-order inversions.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }

extern "C" const char* __tsan_default_suppressions() {
    return "race:swrast_dri.so\n"
           "race:libgallium\n"
           "race:libLLVM\n"
           "called_from_lib:swrast_dri.so\n";
}

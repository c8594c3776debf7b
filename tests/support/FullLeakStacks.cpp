// LeakSanitizer's fast unwinder follows frame pointers, and libx265, libngtcp2 and fontconfig are
// built without them: their frames, the very functions their suppressions name, drop out of the
// stack of what they allocate. The programs that drive those libraries walk their stacks fully
// instead. Measured: the encoder tests take no more time, the QUIC tests' processor time goes up by
// two thirds (4 s) and a Qt test program's by half (1 s).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks the hook up by this name.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

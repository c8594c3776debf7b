// libx265 3.5 keeps a few small blocks of each encoder it closes (a copy of its parameters and
// some loop-filter tables); they are the library's to free, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

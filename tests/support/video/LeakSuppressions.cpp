// libx265 3.5 keeps two kinds of blocks of every encoder it closes: the sample-adaptive offset
// tables its loop filter sets up, and a copy of the parameters x265_encoder_open makes for zones we
// never use. Both are allocated inside x265_encoder_open, the parameter copy straight out of it with
// no frame of its own, and a pattern matches any frame: no narrower name tells them apart from the
// encoder's other blocks. Blocks we ask libx265 for ourselves, such as the parameters we fill, are
// still reported when we lose them.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks the hook up by this name.
extern "C" const char* __lsan_default_suppressions() { return "leak:x265_encoder_open\n"; }

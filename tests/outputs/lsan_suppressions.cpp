// Leak-checker exceptions of this test program: libx265 keeps per-encoder
// filter buffers that its close does not free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

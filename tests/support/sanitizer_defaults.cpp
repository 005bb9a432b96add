// Sanitizer defaults for every test program, also when run by hand: tests of
// allocation failure need malloc to return null instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }

// The libx264 test pictures of the output tests, built into this program too.
#include "tests/outputs/test_frames.cpp"

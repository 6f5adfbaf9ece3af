// A tiny run-time module for the loader tests.
extern "C" __attribute__((visibility("default"))) int PlatformTestAnswer() { return 42; }

// A tiny library for the loader tests: one exported function, one missing.
#if defined(_WIN32)
#define TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

TEST_EXPORT int veltra_test_answer() { return 42; }

// A library for the loader's binding test: it calls a function that no library defines, from a
// function the test never calls.
extern "C" int veltra_test_defined_nowhere();

extern "C" __attribute__((visibility("default"))) int veltra_test_calls_nowhere() {
  return veltra_test_defined_nowhere();
}

extern "C" __attribute__((visibility("default"))) int veltra_test_answer() { return 42; }

// Exports a single C function that returns 7, and no veltra_app_main.
extern "C" int veltra_runner_test_unrelated(void) { return 7; }

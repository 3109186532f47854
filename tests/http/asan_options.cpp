// Under AddressSanitizer, freed memory is overwritten: Qt's own code is not instrumented, so a
// Qt object used after it was destroyed is only caught when that use reads garbage and crashes.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "max_free_fill_size=65536:free_fill_byte=190"; }
#endif

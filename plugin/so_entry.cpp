// Load-time constructor and unload-time destructor of the shared library.
// Kept out of the static core so that unit tests control DllMain themselves.
#include "plugin.h"

extern "C" __attribute__((constructor)) int processAttachE(void) { return DllMain(1); }
extern "C" __attribute__((destructor)) int processDetachE(void) { return DllMain(2); }

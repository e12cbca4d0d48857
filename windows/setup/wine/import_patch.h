// Replaces functions in one loaded module's import table, for the tests of a
// DLL over system calls that wine lacks; the module's own code is unchanged.
#pragma once

#include <windows.h>

namespace setup_test {

// Points the module's import of `dll`!`name` at `replacement`; the function
// it pointed at before, null when the module imports no such function.
void* PatchImport(HMODULE module, const char* dll, const char* name, void* replacement);

}  // namespace setup_test

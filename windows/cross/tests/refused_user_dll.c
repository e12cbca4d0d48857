/* A user-mode DLL, which the image check must refuse as a kernel image: its
   subsystem, its imports from the C run-time and kernel32, its export. */
#include <stdio.h>

__declspec(dllexport) int refused_export(const char* text) { return puts(text); }

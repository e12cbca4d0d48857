// What the compiler's code may call in a DLL of the package that links no C++
// library: memory over the process heap and the pure-virtual trap.
#include <windows.h>

#include <stddef.h>

void* operator new(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }
void* operator new[](size_t size) { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }
void operator delete(void* block) noexcept {
    if (block) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }

extern "C" void __cxa_pure_virtual() { ExitProcess(0xC0000025); }

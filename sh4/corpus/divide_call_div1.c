// The division program again, with gcc's 32-bit division calling libgcc's
// plain DIV1 loops (__sdivsi3, __udivsi3) instead of its table-driven
// routines.
// corpus-flags: -mdiv=call-div1
#include "divide.c"

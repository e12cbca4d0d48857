// The interface identifiers that the DDK headers declare: their one definition
// in the image. The Linux build's stand-in headers define their own.
#define INITGUID
#include "windows/kernel/platform.h"

#include "jit/lib.h"

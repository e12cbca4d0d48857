#include "jit/regcache.h"

#include <cinttypes>

#include "kwo/strfmt.h"

namespace sh4_jit::regcache {

std::string Touch::debug() const {
    return kwo::strfmt("Touch { read: %" PRIu64 ", wrote: %" PRIu64 " }", read, wrote);
}

}  // namespace sh4_jit::regcache

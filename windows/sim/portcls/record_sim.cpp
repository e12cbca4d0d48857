// The port class's record in the Linux build: one per simulated kernel.
#include "windows/sim/nt/kernel.h"
#include "windows/sim/portcls/record.h"

PcRecord* PcGetRecord() { return &winsim::Kernel::current().attached<PcRecord>(); }

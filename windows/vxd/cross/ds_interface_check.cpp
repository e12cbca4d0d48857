// Our declarations of the DirectSound driver records and interface tables
// against mingw-w64's dsdriver.h: sizes and offsets as the i686 target lays
// them out. Compiled only; nothing of it is linked. Ours come first: the
// Windows headers define DirectSound's answers as macros.
#include "windows/vxd/ds_driver.h"

#include <stddef.h>

#define CINTERFACE
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>
#include <dsdriver.h>

static_assert(sizeof(DSDRIVERDESC) == sizeof(tvds::DsDriverDesc) && sizeof(DSDRIVERDESC) == 556,
              "DSDRIVERDESC has 556 bytes");
static_assert(offsetof(DSDRIVERDESC, wReserved) == offsetof(tvds::DsDriverDesc, wReserved) &&
                  offsetof(DSDRIVERDESC, wReserved) == 522,
              "wReserved at byte 522");
static_assert(offsetof(DSDRIVERDESC, dnDevNode) == offsetof(tvds::DsDriverDesc, dnDevNode) &&
                  offsetof(DSDRIVERDESC, ulDeviceNum) == offsetof(tvds::DsDriverDesc, ulDeviceNum) &&
                  offsetof(DSDRIVERDESC, pvReserved2) == offsetof(tvds::DsDriverDesc, pvReserved2),
              "the description's fields where DirectSound reads them");
static_assert(sizeof(DSDRIVERCAPS) == sizeof(tvds::DsDriverCaps) && sizeof(DSDRIVERCAPS) == 76,
              "DSDRIVERCAPS has 76 bytes");
static_assert(sizeof(IDsDriverVtbl) == sizeof(tvds::IDsDriverTable), "the driver table's nine slots");
static_assert(offsetof(IDsDriverVtbl, Open) == offsetof(tvds::IDsDriverTable, Open) &&
                  offsetof(IDsDriverVtbl, Open) == 16,
              "Open at byte 16");
static_assert(offsetof(IDsDriverVtbl, CreateSoundBuffer) == offsetof(tvds::IDsDriverTable, CreateSoundBuffer),
              "CreateSoundBuffer in its slot");
static_assert(sizeof(IDsDriverBufferVtbl) == sizeof(tvds::IDsDriverBufferTable), "the buffer table's twelve slots");
static_assert(offsetof(IDsDriverBufferVtbl, Stop) == offsetof(tvds::IDsDriverBufferTable, Stop) &&
                  offsetof(IDsDriverBufferVtbl, Stop) == 44,
              "Stop at byte 44");
static_assert(offsetof(IDsDriverBufferVtbl, Lock) == offsetof(tvds::IDsDriverBufferTable, Lock) &&
                  offsetof(IDsDriverBufferVtbl, GetPosition) == offsetof(tvds::IDsDriverBufferTable, GetPosition),
              "Lock and GetPosition in their slots");

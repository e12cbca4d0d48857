// Windows' own values for every constant of the simulated kernel that crosses
// to user mode, to a bus or to another driver. Each value here is compared at
// build time with the one mingw-w64's DDK headers give (winsim_constants_test);
// a constant the stand-in invents for itself does not belong in this file.
#pragma once

// clang-format off

// Status codes.
#define STATUS_SUCCESS                   ((NTSTATUS)0x00000000L)
// Equal to STATUS_SUCCESS. A wait for any of several objects returns this plus the index of the
// object that ended it, so index 0 looks like plain success.
#define STATUS_WAIT_0                    ((NTSTATUS)0x00000000L)
// 0x80 is 128, beyond the highest index of 63 that a wait on 64 objects can add to STATUS_WAIT_0,
// so the two ranges do not meet.
#define STATUS_ABANDONED_WAIT_0          ((NTSTATUS)0x00000080L)
#define STATUS_USER_APC                  ((NTSTATUS)0x000000C0L)
#define STATUS_ALERTED                   ((NTSTATUS)0x00000101L)
// Not negative, so NT_SUCCESS accepts it: a caller that must tell a time-out from a satisfied wait
// has to compare with this value. The same holds for STATUS_PENDING.
#define STATUS_TIMEOUT                   ((NTSTATUS)0x00000102L)
#define STATUS_PENDING                   ((NTSTATUS)0x00000103L)
// The top two bits give the severity: 10 here is a warning, 11 in the 0xC codes an error. Both are
// negative as NTSTATUS, so NT_SUCCESS rejects both.
#define STATUS_BUFFER_OVERFLOW           ((NTSTATUS)0x80000005L)
#define STATUS_DEVICE_BUSY               ((NTSTATUS)0x80000011L)
#define STATUS_UNSUCCESSFUL              ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED           ((NTSTATUS)0xC0000002L)
#define STATUS_ACCESS_VIOLATION          ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE            ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER         ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE            ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST    ((NTSTATUS)0xC0000010L)
#define STATUS_MORE_PROCESSING_REQUIRED  ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY                 ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED             ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL          ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH      ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID       ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND     ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION     ((NTSTATUS)0xC0000035L)
#define STATUS_NO_MATCH                  ((NTSTATUS)0xC0000272L)
#define STATUS_OBJECT_PATH_INVALID       ((NTSTATUS)0xC0000039L)
#define STATUS_OBJECT_PATH_NOT_FOUND     ((NTSTATUS)0xC000003AL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD    ((NTSTATUS)0xC000003BL)
#define STATUS_SHARING_VIOLATION         ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING            ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES    ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_CONNECTED      ((NTSTATUS)0xC000009DL)
#define STATUS_NOT_SUPPORTED             ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED                 ((NTSTATUS)0xC0000120L)
#define STATUS_KEY_DELETED               ((NTSTATUS)0xC000017CL)
#define STATUS_INVALID_DEVICE_STATE      ((NTSTATUS)0xC0000184L)
#define STATUS_DEVICE_REMOVED            ((NTSTATUS)0xC00002B6L)

// Interrupt request levels.
#define PASSIVE_LEVEL  0
// The same level as PASSIVE_LEVEL under a second name, so one switch cannot have a case for each.
#define LOW_LEVEL      0
#define APC_LEVEL      1
// The level at which the simulated clock runs DPC routines and clock clients, and the highest at
// which it lets timers be set or cancelled.
#define DISPATCH_LEVEL 2

// Major functions.
#define IRP_MJ_CREATE                   0x00
// Major codes index the driver's dispatch table, so they run without a gap from 0x00 to 0x1b.
#define IRP_MJ_CREATE_NAMED_PIPE        0x01
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_QUERY_INFORMATION        0x05
#define IRP_MJ_SET_INFORMATION          0x06
#define IRP_MJ_QUERY_EA                 0x07
#define IRP_MJ_SET_EA                   0x08
#define IRP_MJ_FLUSH_BUFFERS            0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION   0x0b
#define IRP_MJ_DIRECTORY_CONTROL        0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL      0x0d
#define IRP_MJ_DEVICE_CONTROL           0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0f
#define IRP_MJ_SHUTDOWN                 0x10
#define IRP_MJ_LOCK_CONTROL             0x11
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_CREATE_MAILSLOT          0x13
#define IRP_MJ_QUERY_SECURITY           0x14
#define IRP_MJ_SET_SECURITY             0x15
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_DEVICE_CHANGE            0x18
#define IRP_MJ_QUERY_QUOTA              0x19
#define IRP_MJ_SET_QUOTA                0x1a
#define IRP_MJ_PNP                      0x1b
// The highest index, not a count: a dispatch table needs 0x1b + 1 = 28 entries, and a loop over it
// includes this value.
#define IRP_MJ_MAXIMUM_FUNCTION         0x1b

// Plug and Play minor functions.
#define IRP_MN_START_DEVICE                 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
// 0x0E has no name here, so the minor codes are not contiguous.
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
#define IRP_MN_SURPRISE_REMOVAL             0x17

// Power minor functions.
#define IRP_MN_WAIT_WAKE      0x00
// Minor codes mean something only together with their major code: 0x02 is IRP_MN_SET_POWER under
// IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP.
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

// Stack location control flags.
#define SL_PENDING_RETURNED  0x01
// The three invoke bits combine: 0x20 | 0x40 | 0x80 = 0xE0 calls the completion routine however
// the IRP ends.
#define SL_INVOKE_ON_CANCEL  0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR   0x80

// IRP flags set by the I/O manager.
#define IRP_BUFFERED_IO      0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION  0x00000040

// Device object flags.
#define DO_VERIFY_VOLUME         0x00000002
// This flag and DO_DIRECT_IO choose how reads and writes pass their buffer; with neither set, the
// driver gets the caller's own address.
#define DO_BUFFERED_IO           0x00000004
#define DO_EXCLUSIVE             0x00000008
#define DO_DIRECT_IO             0x00000010
#define DO_MAP_IO_BUFFER         0x00000020
#define DO_DEVICE_HAS_NAME       0x00000040
#define DO_DEVICE_INITIALIZING   0x00000080
#define DO_SHUTDOWN_REGISTERED   0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE         0x00002000
#define DO_POWER_INRUSH          0x00004000

// Device characteristics.
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN        0x00000100

// Device types.
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_KS           0x0000002f
#define FILE_DEVICE_SOUND        0x0000001d
#define FILE_DEVICE_UNKNOWN      0x00000022

// Transfer methods and access of device-control codes.
#define METHOD_BUFFERED   0
// The method fills the low two bits of a control code, so code & 3 recovers it.
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER    3
#define FILE_ANY_ACCESS   0
// Read and write are separate bits and may be joined as 3; FILE_ANY_ACCESS, being zero, demands
// neither.
#define FILE_READ_ACCESS  0x0001
#define FILE_WRITE_ACCESS 0x0002

// Access rights, sharing and create dispositions of opens.
#define GENERIC_READ    0x80000000L
#define GENERIC_WRITE   0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL     0x10000000L
#define SYNCHRONIZE     0x00100000L
// Comes to 0x1F03FF. The macro may name STANDARD_RIGHTS_REQUIRED before its definition because it
// is expanded only where it is used.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF)
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SUPERSEDE    0x00000000
// Dispositions are single choices, not flags: FILE_OPEN | FILE_CREATE would be 3, which is
// FILE_OPEN_IF.
#define FILE_OPEN         0x00000001
#define FILE_CREATE       0x00000002
#define FILE_OPEN_IF      0x00000003
#define FILE_OVERWRITE    0x00000004
#define FILE_OVERWRITE_IF 0x00000005

// Pages and the state of MDLs.
#define PAGE_SIZE                   0x1000
#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_PAGES_LOCKED            0x0002
// Nonpaged pool already has a system address, so either this bit or MDL_MAPPED_TO_SYSTEM_VA
// (together 0x0005) means that no new mapping is needed.
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE    0x0008
#define MDL_WRITE_OPERATION         0x0080

// Registry value types, key access, key options and create dispositions.
#define REG_NONE                0
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
#define REG_DWORD_BIG_ENDIAN    5
#define REG_LINK                6
#define REG_MULTI_SZ            7
// The values 8 to 10 have no name here, so a check of value types cannot be a simple range from 0
// to 11.
#define REG_QWORD               11
#define KEY_QUERY_VALUE         0x0001
#define KEY_SET_VALUE           0x0002
#define KEY_CREATE_SUB_KEY      0x0004
#define KEY_ENUMERATE_SUB_KEYS  0x0008
#define KEY_NOTIFY              0x0010
#define KEY_CREATE_LINK         0x0020
// 0x20000 for reading the key's security, plus query 0x01, enumerate 0x08 and notify 0x10.
// KEY_WRITE adds set 0x02 and create 0x04 to the same 0x20000.
#define KEY_READ                0x00020019
#define KEY_WRITE               0x00020006
#define KEY_ALL_ACCESS          0x000F003F
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE     0x00000001L
#define REG_CREATED_NEW_KEY     0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Access rights of events.
#define EVENT_QUERY_STATE  0x0001
#define EVENT_MODIFY_STATE 0x0002
// The standard rights 0xF0000, SYNCHRONIZE 0x100000 and the two event bits 0x3.
#define EVENT_ALL_ACCESS   0x001F0003

// Object attributes.
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE    0x00000200L

// Priorities, wait limits and increments.
#define LOW_PRIORITY          0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY         31
// Up to this many objects a wait can use the blocks built into the thread; beyond it, up to
// MAXIMUM_WAIT_OBJECTS, the caller supplies the array.
#define THREAD_WAIT_OBJECTS   3
#define MAXIMUM_WAIT_OBJECTS  64
#define IO_NO_INCREMENT       0
#define EVENT_INCREMENT       1

// The order carries meaning: an odd value is paged memory, and adding 4 to NonPagedPool or
// PagedPool gives its cache-aligned kind, so PagedPoolCacheAligned is 5.
typedef enum _POOL_TYPE {
  NonPagedPool,
  PagedPool,
  NonPagedPoolMustSucceed,
  DontUseThisType,
  NonPagedPoolCacheAligned,
  PagedPoolCacheAligned,
  NonPagedPoolCacheAlignedMustS
} POOL_TYPE;

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// A notification timer stays signalled until it is set again; a synchronization timer is reset by
// the wait it satisfies. KeInitializeTimerEx treats any value but SynchronizationTimer as the
// first kind.
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached,
  MmCached,
  MmWriteCombined
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation,
  KeyValueFullInformationAlign64,
  KeyValuePartialInformationAlign64
} KEY_VALUE_INFORMATION_CLASS;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

// WaitAll is zero, so a zeroed variable asks for all the objects, not for any one of them.
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

typedef enum _KWAIT_REASON { Executive, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest } KWAIT_REASON;

// Power states cross as whole ints (a query may name any value), as C's enums
// of Windows' compilers hold them.
typedef enum _DEVICE_POWER_STATE : int {
  // Zero is no state, so the values run one ahead of the names: D0 is 1 and D3 is 4. A larger
  // value means less power.
  PowerDeviceUnspecified,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE : int {
  PowerSystemUnspecified,
  // The same shift: working (S0) is 1, Sleeping3 (S3) is 4, hibernate (S4) is 5 and shutdown (S5)
  // is 6.
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum
} SYSTEM_POWER_STATE;

// Tells which member of the POWER_STATE union is valid. Reading the wrong one goes unnoticed, as 4
// is both PowerDeviceD3 and PowerSystemSleeping3.
typedef enum _POWER_STATE_TYPE { SystemPowerState, DevicePowerState } POWER_STATE_TYPE;

// clang-format on

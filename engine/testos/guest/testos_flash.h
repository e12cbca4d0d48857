/* The flash image of the test OS: what the generator writes and the guest
   reads. Plain C, shared by the guest (SH-4) and the generator (host C++).
   Offsets are bytes into the flash image; image byte i is address 0xA0000000 + i.
   All multi-byte fields are little-endian (the guest's own order). */
#ifndef TESTOS_FLASH_H
#define TESTOS_FLASH_H
#include <stdint.h>

/* Code, constants and the .data load image lie below this offset. */
#define TESTOS_CODE_LIMIT 0x30000u
/* The version block: a ROM tag at 0x30004 and the version text at 0x3000E. */
#define TESTOS_VERSION_TAG_OFFSET 0x30004u
#define TESTOS_VERSION_OFFSET 0x3000Eu
#define TESTOS_VERSION_TEXT "0.01"

/* The configuration block: the generator's options for the one guest image. */
#define TESTOS_CONFIG_OFFSET 0x30020u
#define TESTOS_CONFIG_MAGIC 0x47464354u /* "TCFG" */
#define TESTOS_NO_SLOT 0xFFFFFFFFu
struct testos_config {
    uint32_t magic;
    uint32_t model;           /* 0 the base model, 1 the NQ edition */
    uint32_t card_switch;     /* 1: switch 0 offers the card modes; 0: it does nothing */
    uint32_t bad_slot;        /* the user slot whose name holds a control character, or TESTOS_NO_SLOT */
    uint32_t signature_delay; /* cycles after reset before the signature is written; 0: at once */
    uint32_t blob_count;      /* entries of the blob table in use */
};

/* The blob table: data the guest copies into area-2 RAM at boot (NQ only).
   Every blob's bytes lie in flash at or above TESTOS_BLOB_DATA_OFFSET. */
#define TESTOS_BLOB_TABLE_OFFSET 0x30040u
#define TESTOS_MAX_BLOBS 16u
#define TESTOS_BLOB_DATA_OFFSET 0x31000u
struct testos_blob {
    uint32_t kind;         /* one of the TESTOS_BLOB_* kinds */
    uint32_t flash_offset; /* where its bytes lie in flash */
    uint32_t length;       /* bytes */
    uint32_t area2_offset; /* where they go: byte offset into area-2 RAM */
};
/* The parameter descriptor table; its signature entries (259 and 260) are
   written last, once the OS is ready and any signature delay has passed. */
#define TESTOS_BLOB_DESCRIPTORS 1u
/* The 512 user-patch records, named and categorised as the OS keeps them. */
#define TESTOS_BLOB_USER_PATCHES 2u
/* The system block (current bank and number). */
#define TESTOS_BLOB_SYSTEM 3u
/* The wave table. */
#define TESTOS_BLOB_WAVES 4u

#endif

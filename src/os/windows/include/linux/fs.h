#pragma once
// Block device requests have no meaning for descriptors on this platform:
// ioctl fails every one of them with ENOTTY.
#define BLKGETSIZE64 0x80081272UL
#define BLKFLSBUF 0x1261UL
#define BLKDISCARD 0x1277UL
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

// Platform error codes to the errno values kiv reports. Pure, so that the
// Linux build can test the table too.
#pragma once

// An unlisted code is EIO, after a message naming it.
int win_to_posix_error(unsigned long code);

// The three standard streams as numbers no other descriptor can take, and
// the record of which descriptors the caller handed over.
#pragma once

#include <sys/types.h>

#include "platform/error.h"

namespace tw {

// Records the descriptors that are open, then opens /dev/null on each of
// standard input, output and error that is closed, so that the next
// descriptor this process makes (a pipe, a file, a socket) is never taken
// for a standard stream: a read of a closed standard input then ends at
// once, and nothing written to a closed standard output lands in a file of
// ours. The entry point calls it before anything else; a failure leaves a
// standard stream closed, and the process must not go on.
Error openClosedStandardDescriptors();

// Whether `fd` was open when openClosedStandardDescriptors() ran: one the
// caller handed over, not one this process made (its signal pipe, a
// socket) nor the /dev/null that stands in for a closed standard stream.
// Before that record is taken (a test calling the code in process), every
// descriptor counts as handed over.
bool openAtStart(int fd);

// Whether one of the descriptors this process made itself (any open now
// that was not open at start: its signal pipe, a child's pipe, a socket,
// the /dev/null standing in for a closed standard stream) holds the file of
// device `dev` and inode `ino`. `except` is not looked at (the caller's own
// open of that file). False before the record is taken.
bool ownDescriptorHolds(dev_t dev, ino_t ino, int except = -1);

}  // namespace tw

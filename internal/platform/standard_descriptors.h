// The three standard streams as numbers no other descriptor can take.
#pragma once

#include "platform/error.h"

namespace tw {

// Opens /dev/null on each of standard input, output and error that is
// closed, so that the next descriptor this process makes (a pipe, a file, a
// socket) is never taken for a standard stream: a read of a closed standard
// input then ends at once, and nothing written to a closed standard output
// lands in a file of ours. The entry point calls it before anything else;
// a failure leaves a standard stream closed, and the process must not go on.
Error openClosedStandardDescriptors();

}  // namespace tw

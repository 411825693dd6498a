// The engine's own errors that several of its files give.
#ifndef QUILLON_DB_ENGINE_ERRORS_H_
#define QUILLON_DB_ENGINE_ERRORS_H_

#include "db/status.h"

namespace db {

// The error of an allocation that failed before anything changed. Short
// enough to be stored without an allocation of its own.
inline Status OutOfMemory() { return Status::IOError("out of memory"); }

// Every call but KeyCount, GetLastCommitIndex, Locks and a second Close
// after Close.
inline Status Closed() { return Status::InvalidArgument("engine is closed"); }

}  // namespace db

#endif  // QUILLON_DB_ENGINE_ERRORS_H_

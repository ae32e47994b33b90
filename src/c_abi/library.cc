// libquarn.so: the C interface over the core. Only quarn_* entry points leave
// the library (quarn.map); the core and its dependencies stay hidden.
//
// The exports live beside the modules they drive: error.cc (last error),
// config_exports.cc (session configuration), session_exports.cc,
// logging_exports.cc, statement_exports.cc and result_exports.cc; bridge.cc
// runs their blocking work on the interface's own runtime.
#include "quarn/quarn.h"

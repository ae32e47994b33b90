// libquarn.so: the C interface over the core. Only quarn_* entry points leave
// the library (quarn.map); the core and its dependencies stay hidden.
#include "quarn/quarn.h"

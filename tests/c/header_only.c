/* The header alone, compiled as strict C: it must need nothing else, and
 * QuarnErrorInfo must have the plain C layout (natural alignment) that
 * foreign-function callers rely on. */
#include "quarn/quarn.h"

#include <stddef.h>

#if defined(__LP64__)
_Static_assert(offsetof(QuarnErrorInfo, code) == 0, "code");
_Static_assert(offsetof(QuarnErrorInfo, message) == 8, "message");
_Static_assert(offsetof(QuarnErrorInfo, sql_state) == 16, "sql_state");
_Static_assert(offsetof(QuarnErrorInfo, vendor_code) == 24, "vendor_code");
_Static_assert(offsetof(QuarnErrorInfo, http_status) == 28, "http_status");
_Static_assert(offsetof(QuarnErrorInfo, retryable) == 30, "retryable");
_Static_assert(offsetof(QuarnErrorInfo, query_id) == 32, "query_id");
_Static_assert(sizeof(QuarnErrorInfo) == 40, "size");
_Static_assert(sizeof(struct ArrowSchema) == 72, "ArrowSchema");
_Static_assert(sizeof(struct ArrowArray) == 80, "ArrowArray");
#endif
_Static_assert(sizeof(QuarnStatus) == 4, "QuarnStatus");
_Static_assert(sizeof(bool) == 1, "bool");

int main(void) {
  QuarnErrorInfo info = {0, NULL, NULL, 0, 0, 0, NULL};
  /* Nothing failed on this thread yet. */
  return quarn_get_last_error(&info) == 0 && quarn_get_last_error(NULL) == 0 ? 0 : 1;
}

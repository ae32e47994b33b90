// The header alone, compiled as C++: declarations only, C linkage.
#include "quarn/quarn.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<QuarnErrorInfo>);
static_assert(std::is_same_v<decltype(&quarn_get_last_error), int32_t (*)(QuarnErrorInfo*)>);

int main() {
  QuarnErrorInfo info{};
  return quarn_get_last_error(&info) == 0 ? 0 : 1;
}

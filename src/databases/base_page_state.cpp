#include "databases/base_page_state.h"

namespace quorvel {

BasePageState& BasePage() {
  static BasePageState state;
  return state;
}

void ResetBasePageForTest() { BasePage() = BasePageState(); }

}  // namespace quorvel

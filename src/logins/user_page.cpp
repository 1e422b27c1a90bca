// Placeholder page until the User page's work lands: an empty page of the right size.
#include "logins/user_page.h"

#include "shell/twips.h"

namespace quorvel {

frmUser::frmUser(QWidget* parent) : QWidget(parent) { setObjectName("frmUser"); }

frmUser::~frmUser() = default;

void frmUser::Load() { PlaceInTwips(this, 0, 0, 11700, 7800); }

}  // namespace quorvel

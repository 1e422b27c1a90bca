// Placeholder page until the Base page's work lands: an empty page of the right size.
#include "databases/base_page.h"

#include "shell/twips.h"

namespace quorvel {

frmBase::frmBase(QWidget* parent) : QWidget(parent) { setObjectName("frmBase"); }

frmBase::~frmBase() = default;

void frmBase::Load() { PlaceInTwips(this, 0, 0, 11700, 7800); }

}  // namespace quorvel

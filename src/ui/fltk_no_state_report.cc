// Builds for users: the window reports nothing.
#include "ui/fltk_state_report.h"

namespace quarlex {

std::unique_ptr<FltkStateReport> NewFltkStateReport() { return nullptr; }

}  // namespace quarlex

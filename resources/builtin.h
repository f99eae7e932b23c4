// The resources built into both programs: every text file in resources/ (dialogs and menus),
// compiled at build time. A program installs them with platform::install_resources.
#pragma once
#include "platform/resources.h"

namespace resources {

platform::ResourceTable builtin_resources();

}  // namespace resources

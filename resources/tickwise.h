// The utility's built-in resources: the text files in resources/tickwise/ and the shared file
// selection panel, compiled at build time. tickwise installs them with platform::install_resources.
#pragma once
#include "platform/resources.h"

namespace resources {

platform::ResourceTable tickwise_resources();

}  // namespace resources

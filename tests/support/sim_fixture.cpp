#include "tests/support/sim_fixture.h"

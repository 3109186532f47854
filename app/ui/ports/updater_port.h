#pragma once

// The updater's interface lives beside its implementation; the screens register one as a port.
#include "services/updater/updater_port.h"

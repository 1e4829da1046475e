// The page replies live in interfaces/HostReplies.h, below every subsystem;
// this name is kept for host files that still include it here.
#pragma once

#include "interfaces/HostReplies.h"

// The binding kit every extension module of the system uses.
#pragma once

#include "kit/args.h"
#include "kit/call.h"
#include "kit/module.h"
#include "kit/ref.h"

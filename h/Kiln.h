// Kiln.h - the whole library in one include.
#pragma once

#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KilnStartup.h"

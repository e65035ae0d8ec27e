// Kiln.h - the whole library in one include.
#pragma once

#include "KBig.h"
#include "KCmd.h"
#include "KComp.h"
#include "KErr.h"
#include "KLock.h"
#include "KMd5.h"
#include "KMem.h"
#include "KOpt.h"
#include "KResource.h"
#include "KRgn.h"
#include "KSha1.h"
#include "KSignature.h"
#include "KStr.h"
#include "KThread.h"
#include "KilnStartup.h"
#include "stpl.h"

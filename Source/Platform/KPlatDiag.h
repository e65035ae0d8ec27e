// KPlatDiag.h - the names the error logs' header shows: the user's and the
// computer's.
#pragma once

#include <cstdint>

// GetUserName / GetComputerName: the name cut to size - 1 characters; 0 when
// it cannot be read.
int KPlatDiagGetUserName(char *buffer, uint32_t size);
int KPlatDiagGetComputerName(char *buffer, uint32_t size);

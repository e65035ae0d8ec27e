// kar_sign.h - kiln-kar sign: weak and strong archive signatures.
#pragma once

#include <string>
#include <vector>

// kiln-kar sign ARCHIVE [--weak PRIVATEKEYBLOB] [--strong PRIVATE]: the
// exit code (0 signed, 1 failed, 2 bad usage), with a message on failure.
int KarSign(const std::vector<std::string> &args);

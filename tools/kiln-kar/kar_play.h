// kar_play.h - kiln-kar's play command: a WAV from an archive through the
// PulseAudio device, with the position and state shown while it plays.
#pragma once

// kiln-kar play ARCHIVE NAME [--loop] [--stream-key KEY]: 0 when the stream
// played to its end, 1 when it could not start, 2 for bad usage or an
// archive that cannot be opened.
int Play(int argc, char **argv);

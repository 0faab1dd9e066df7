// av_restart.h - the one restart of the AV pipeline and the outputs after a setting changed:
// called by the management pages.
#pragma once

// Tears down the window, the encoder and the output hub and brings them up again with the
// settings as they are now. 0 when the display, the encoder and the input came back; -1 (after a
// status-log line saying which step) otherwise. Calls are serialised.
int restart_av_pipeline();

// muxer_manager.h - the output hub's start and stop, as the window player restarts it when the
// input turns out to have no video. The hub itself is not built yet: both do nothing.
#pragma once

void muxer_manager_start();
void muxer_manager_stop();

// muxer_manager.cpp - placeholder of the output hub: start and stop do nothing until it is written.
#include "muxer_manager.h"

void muxer_manager_start() {}

void muxer_manager_stop() {}

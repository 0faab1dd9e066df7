// frp_client.h - keeps the outside frp client /tmp/frpc running while it is enabled: writes
// /tmp/frpc.ini before each start and backs off when the client keeps dying.
#pragma once
#include <string>

#include "config.h"

// True when a process named "frpc" runs.
bool frpc_running();
// From start-up, every loop pass and the frp page: starts the client when enabled (1), not
// running and the back-off allows it. Calls are serialised, so two callers start one client.
void start_frpc();
// Stops a running client; the next start is not held back.
void stop_frpc();

// The configuration file text (CRLF lines): 0, or -1 when a server value fails its check (the
// client is then not started). A channel with an empty or malformed value is left out.
int frpc_ini_text(const frp_config &cfg, const std::string &device_name, std::string &text);

// Tests: the client's path and its configuration file, and the back-off's first pause.
void frpc_set_paths(const char *binary, const char *ini);
void frpc_set_first_pause_ms(int ms);
// Tests: what tells whether a named process runs (nullptr: process_exists).
void frpc_set_process_probe(int (*probe)(const char *name));

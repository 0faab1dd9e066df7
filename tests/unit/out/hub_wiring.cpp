// hub_wiring.cpp - every test of the outputs sees the routing glue as the program wires it: into
// the hub.
#include "media_route.h"
#include "muxer_manager.h"

#include <gtest/gtest.h>

namespace {

struct hub_wired : ::testing::Environment {
    void SetUp() override
    {
        route_targets t;
        muxer_manager_route_entries(t);
        route_wire(t);
    }
};
::testing::Environment *const hub_wiring = ::testing::AddGlobalTestEnvironment(new hub_wired);

} // namespace

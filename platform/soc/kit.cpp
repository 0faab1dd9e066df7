// kit.cpp - the process-wide media kit instance.
#include "kit.h"
#include <cstdio>
#include <cstdlib>

namespace soc {

static kit *current_kit = nullptr;

kit &get_kit()
{
    if (!current_kit) {
        fputs("soc: no media kit installed\n", stderr);
        abort();
    }
    return *current_kit;
}

void set_kit(kit *k)
{
    current_kit = k;
}

} // namespace soc

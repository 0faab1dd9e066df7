// ping_status.cpp - connectivity watchdog thread: ping rounds, the published state, and one
// reconfiguration per run of unreachable rounds.
#include "ping_status.h"

#include "config.h"
#include "net_manager.h"
#include "network.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <resolv.h>

const char *const ping_host_names[6] = {"www.intel.com", "www.yahoo.com", "www.apache.org",
                                        "www.google.com", "www.qq.com",   "www.amazon.com"};
const char *const ping_dns_addresses[4] = {"8.8.8.8", "8.8.4.4", "61.139.2.69", "114.114.114.114"};

static const int failures_before_reconfigure = 3;

int ping_host(const std::string &host)
{
    if (!is_host_text(host))
        return -1;
    return device_exec_quiet({"ping", host, "-4", "-c", "2", "-W", "2"});
}

int ping_status::check_connectivity()
{
    for (const char *name : ping_host_names) {
        if (ping_host(name) == 0)
            return 1;
        res_init();    // a resolv.conf rewritten meanwhile is used by the next name
        if (!worker.wait_for(times.name_pause_ms) && worker.joinable())
            return 4;
    }
    for (const char *addr : ping_dns_addresses) {
        if (ping_host(addr) == 0)
            return 2;
        if (!worker.wait_for(times.address_pause_ms) && worker.joinable())
            return 4;
    }
    std::string gw = net_manager_get_gateway();
    if (gw.empty() || !is_ipv4_text(gw))
        return 4;
    return ping_host(gw) == 0 ? 3 : 4;
}

void ping_status::reconfigure()
{
    int32_t lan_dhcp, wifi_dhcp;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        lan_dhcp = net_cfg.dhcp_enable;
        wifi_dhcp = wifi_cfg.ap[0].dhcp_enable;
    }
    printf("gateway unreachable %d consecutive times, updating network config; lan_dhcp:%d wifi_dhcp:%d\r\n",
           failures, lan_dhcp, wifi_dhcp);
    reconfigured_count++;
    if (lan_dhcp || wifi_dhcp)
        net_manager_force_update();
    else
        apply_network();
}

void ping_status::run()
{
    while (worker.running()) {
        int s = check_connectivity();
        if (!worker.running())
            break;
        state.store(s);
        if (s == 4) {
            failures++;
            printf("gateway unreachable, consecutive failures:%d/%d\r\n", failures, failures_before_reconfigure);
            if (failures >= failures_before_reconfigure && !reconfigured) {
                reconfigure();
                reconfigured = true;
            }
        } else {
            if (failures != 0)
                printf("gateway reachable again, reset consecutive failures:%d\r\n", failures);
            failures = 0;
            reconfigured = false;
        }
        fflush(stdout);
        worker.wait_for(times.round_ms);
    }
}

int ping_status::start(const timing &t)
{
    std::lock_guard<std::mutex> g(start_lock);
    if (started)
        return 0;
    times = t;
    if (worker.start("ping_status", [this] { run(); }) != 0) {
        printf("start ping thread failed: %s\r\n", strerror(errno));
        return -1;
    }
    started = true;
    return 0;
}

void ping_status::stop()
{
    worker.stop();
    std::lock_guard<std::mutex> g(start_lock);
    started = false;
}

ping_status &get_ping_status_instance()
{
    static ping_status instance;
    return instance;
}

void start_ping_status()
{
    get_ping_status_instance().start();
}

int get_ping_status()
{
    return get_ping_status_instance().get();
}
